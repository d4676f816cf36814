"""Port type compatibility."""

PORT_TYPE_ANY = "Any"
PORT_TYPE_INT = "Int"
PORT_TYPE_BOOL = "Bool"


def _declared_type(value):
    # A port without a declared type, or with a blank one, is "Any".
    if value is None or (isinstance(value, str) and not value.strip()):
        return PORT_TYPE_ANY
    return value


def types_compatible(source_type, target_type):
    source = _declared_type(source_type)
    target = _declared_type(target_type)
    if source == PORT_TYPE_ANY or target == PORT_TYPE_ANY:
        return True
    if source == target:
        return True
    # Unequal here, so both in {Int, Bool} means one of each.
    return source in (PORT_TYPE_INT, PORT_TYPE_BOOL) and target in (PORT_TYPE_INT, PORT_TYPE_BOOL)
