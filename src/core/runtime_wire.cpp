#include "core/runtime_wire.hpp"

#include <QByteArray>
#include <cmath>
#include <limits>

namespace orvs {

namespace {

std::string base64_of(const std::string& bytes) {
    const QByteArray encoded =
        QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64();
    return encoded.toStdString();
}

bool bytes_of_base64(const std::string& text, std::string& out) {
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return false;
    out = decoded.decoded.toStdString();
    return true;
}

}  // namespace

nlohmann::json runtime_value_to_wire(const RuntimeValue& value) {
    switch (value.kind()) {
        case RuntimeValue::Kind::None:
            return nullptr;
        case RuntimeValue::Kind::Bool:
            return value.as_bool();
        case RuntimeValue::Kind::Int:
            return value.as_int();
        case RuntimeValue::Kind::Float: {
            const double d = value.as_float();
            if (std::isfinite(d)) return d;
            return {{"$f", std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf")}};
        }
        case RuntimeValue::Kind::Bytes:
            return {{"$b", base64_of(value.as_string())}};
        case RuntimeValue::Kind::Text:
        case RuntimeValue::Kind::Other:
            return value.as_string();
    }
    return nullptr;
}

RuntimeValue runtime_value_from_wire(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return RuntimeValue::none();
        case nlohmann::json::value_t::boolean:
            return RuntimeValue::from_bool(value.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return RuntimeValue::from_int(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            const auto n = value.get<std::uint64_t>();
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return RuntimeValue::from_int(static_cast<std::int64_t>(n));
            }
            return RuntimeValue::other(std::to_string(n));
        }
        case nlohmann::json::value_t::number_float:
            return RuntimeValue::from_float(value.get<double>());
        case nlohmann::json::value_t::string:
            return RuntimeValue::text(value.get<std::string>());
        case nlohmann::json::value_t::object:
            if (value.size() == 1) {
                const auto entry = value.begin();
                const std::string& tag = entry.key();
                const nlohmann::json& content = entry.value();
                if (content.is_string()) {
                    const auto& text = content.get_ref<const std::string&>();
                    if (tag == "$o") return RuntimeValue::other(text);
                    if (tag == "$b") {
                        std::string bytes;
                        if (bytes_of_base64(text, bytes)) return RuntimeValue::bytes(bytes);
                        return RuntimeValue::none();
                    }
                    if (tag == "$f") {
                        const double inf = std::numeric_limits<double>::infinity();
                        if (text == "nan") return RuntimeValue::from_float(std::nan(""));
                        if (text == "inf") return RuntimeValue::from_float(inf);
                        if (text == "-inf") return RuntimeValue::from_float(-inf);
                    }
                }
            }
            break;
        default:
            break;
    }
    return RuntimeValue::other(
        value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string runtime_wire_excerpt(std::string_view line, std::size_t limit) {
    std::string out;
    for (const unsigned char c : line.substr(0, limit)) {
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            static const char* HEX = "0123456789abcdef";
            out += "\\x";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    if (line.size() > limit) out += "…";
    return out;
}

}  // namespace orvs
