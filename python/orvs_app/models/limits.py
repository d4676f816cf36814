"""What project and library files may hold.

Readers refuse more than this and writers refuse to write more, so that every file written can
be read again. The desktop keeps the same table in src/models/file_limits.hpp.
"""

# Largest member of an archive, and largest plain project file.
MEMBER_MAX_BYTES = 64 * 1024 * 1024
# Largest .oblib library file.
OBLIB_MAX_BYTES = 4 * 1024 * 1024
# Deepest nesting of containers in one field (params, meta, a port map), the field's own object
# counting as one level.
FIELD_MAX_DEPTH = 200
# Records of one project.
MAX_NODES = 50000
MAX_LINKS = 50000
MAX_ANNOTATIONS = 50000
MAX_META_KEYS = 50000
# Entries of one embedded library index.
MAX_BUNDLE_ENTRIES = 16000
# Names and values of one JSON document, every value (containers included) and every member name
# counting one: a few bytes of text can hold countless tiny values, each of which takes up to
# about 100 bytes once parsed.
JSON_MAX_VALUES = 4000000
# The same inside a project's meta, which holds the canvas annotations (about 15 each).
META_MAX_VALUES = 1000000
# The same for an embedded library index.
INDEX_MAX_VALUES = 16 * MAX_BUNDLE_ENTRIES
# Largest module archive (.morv), and largest member inside one.
MORV_MAX_BYTES = 8 * 1024 * 1024

# The meta key holding the canvas annotations.
ANNOTATIONS_META_KEY = "canvas_annotations_v1"
