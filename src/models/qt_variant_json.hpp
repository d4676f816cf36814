#pragma once

// Json values to and from the variant maps that panels and signals carry.

#include <QVariant>
#include <nlohmann/json.hpp>

namespace orvs {

using Json = nlohmann::ordered_json;

// Objects become maps, arrays lists; numbers keep whether they are whole.
QVariant json_to_qvariant(const Json& value);
// The reverse: maps, lists and string lists become objects and arrays, an invalid or null
// variant null; a value of any other kind becomes its text.
Json qvariant_to_json(const QVariant& value);

}  // namespace orvs
