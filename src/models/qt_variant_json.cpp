/*
 * Converts recursively between JSON values and Qt variants, with texts passing through the UTF-8
 * helpers. The two functions mirror each other for null, booleans, numbers, texts, arrays and
 * objects, and each calls itself for nested items.
 */
#include "models/qt_variant_json.hpp"

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "models/qt_text.hpp"

namespace orvs {

QVariant json_to_qvariant(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return QVariant();
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            // The explicit Qt type keeps signed and unsigned integers apart, so that the way back
            // picks the matching 64-bit branch.
            return QVariant::fromValue<qlonglong>(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return QVariant::fromValue<qulonglong>(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::string:
            return to_qstring(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            QVariantList list;
            list.reserve(static_cast<qsizetype>(value.size()));
            for (const Json& item : value) list.push_back(json_to_qvariant(item));
            return list;
        }
        case Json::value_t::object: {
            // QVariantMap sorts by key, so the insertion order of the JSON object is lost: keys b,
            // a come back as a, b.
            QVariantMap map;
            for (auto it = value.begin(); it != value.end(); ++it)
                map.insert(to_qstring(it.key()), json_to_qvariant(it.value()));
            return map;
        }
        case Json::value_t::binary:
            // Binary values, the form big_int gives to integers beyond 64 bits, become an invalid
            // variant.
            break;
    }
    return QVariant();
}

Json qvariant_to_json(const QVariant& value) {
    // Must come before the switch, whose default branch would turn an invalid variant into an
    // empty text instead of null.
    if (!value.isValid() || value.isNull()) return nullptr;
    switch (value.metaType().id()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
            return static_cast<std::int64_t>(value.toLongLong());
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
            return static_cast<std::uint64_t>(value.toULongLong());
        case QMetaType::Double:
        case QMetaType::Float:
            return value.toDouble();
        case QMetaType::QVariantMap: {
            Json out = Json::object();
            // The named copy keeps both iterators on one map; separate toMap() calls would give
            // iterators into different temporaries.
            const QVariantMap map = value.toMap();
            for (auto it = map.begin(); it != map.end(); ++it)
                out[to_std_string(it.key())] = qvariant_to_json(it.value());
            return out;
        }
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            Json out = Json::array();
            for (const QVariant& item : value.toList()) out.push_back(qvariant_to_json(item));
            return out;
        }
        default:
            // Texts arrive here too, along with types not listed above, which become whatever text
            // Qt converts them to.
            return to_std_string(value.toString());
    }
}

}  // namespace orvs
