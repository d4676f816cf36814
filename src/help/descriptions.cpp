#include "help/descriptions.hpp"

#include "models/pytext.hpp"

namespace orvs {

// Russian first, English second.
const DescriptionTable COMMON_PORT_DESCRIPTIONS = {
    {"enable",
     {"Разрешение выполнения блока: **1** — логика работает, **0** — блок отключён.",
      "Block enable: **1** = active, **0** = disabled."}},
    {"connect",
     {"Управление соединением: **1** — установить/держать, **0** — отключиться.",
      "Connection control: **1** = connect/keep alive, **0** = disconnect."}},
    {"tx",
     {"Данные на отправку (в сеть, устройство или по исходящей связи).",
      "Data to transmit (to network, device, or downstream link)."}},
    {"rx",
     {"Принятые данные (из сети, устройства или входящей связи).",
      "Received data (from network, device, or incoming link)."}},
    {"status",
     {"Состояние соединения: **1** — OK, **0** — нет связи или ошибка.",
      "Connection state: **1** = OK, **0** = disconnected or error."}},
    {"connected",
     {"Сессия с устройством установлена: **1** — подключено и готово к обмену.",
      "Device session is up: **1** = connected and ready."}},
};

const BlockDescriptionTable INCLUDE_PORT_DESCRIPTIONS = {
    {"ORV_SWT",
     {
      {"led_1",
       {"Состояние LED 1 с панели (вход отображения).",
        "LED 1 state from panel (display input)."}},
      {"led_2",
       {"",
        ""}},
      {"led_3",
       {"",
        ""}},
      {"led_4",
       {"",
        ""}},
      {"led_5",
       {"",
        ""}},
      {"led_6",
       {"",
        ""}},
      {"led_7",
       {"",
        ""}},
      {"rx_json",
       {"",
        ""}},
      {"btn_1",
       {"",
        ""}},
      {"btn_2",
       {"",
        ""}},
      {"btn_3",
       {"",
        ""}},
      {"btn_4",
       {"",
        ""}},
      {"btn_5",
       {"",
        ""}},
      {"btn_6",
       {"",
        ""}},
      {"long_1",
       {"Долгое нажатие кнопки 1.",
        "Long press on button 1."}},
      {"long_2",
       {"",
        ""}},
      {"long_3",
       {"",
        ""}},
      {"long_4",
       {"",
        ""}},
      {"long_5",
       {"",
        ""}},
      {"long_6",
       {"",
        ""}},
      {"tx_json",
       {"JSON-ответ на панель SWT.",
        "JSON response to SWT panel."}},
     }},
    {"ORV_V",
     {
      {"clients",
       {"Число подключённых клиентов/панелей.",
        "Number of connected clients/panels."}},
     }},
    {"ORV_V_gate",
     {
      {"panel_id",
       {"ID панели ORV-V для маршрутизации (фильтр клиента).",
        "ORV-V panel ID for routing (client filter)."}},
     }},
    {"ORV_V_XConnect",
     {
      {"panel_id",
       {"",
        ""}},
      {"status",
       {"",
        ""}},
      {"to_orv_v_gate",
       {"Сигнал/данные для связанного ORV_V_gate.",
        "Signal/data for paired ORV_V_gate."}},
     }},
    {"and",
     {
      {"in_1",
       {"",
        ""}},
      {"in_2",
       {"",
        ""}},
      {"out_1",
       {"**1**, если все входы `in_N` истинны; иначе **0**.",
        "**1** when all `in_N` inputs are true; else **0**."}},
     }},
    {"or",
     {
      {"in_1",
       {"",
        ""}},
      {"in_2",
       {"",
        ""}},
      {"out_1",
       {"",
        ""}},
     }},
    {"not",
     {
      {"in_1",
       {"",
        ""}},
      {"out_1",
       {"",
        ""}},
     }},
    {"Gate",
     {
      {"in_1",
       {"",
        ""}},
      {"out_1",
       {"Копия `in_1`, когда блок активен (`enable`=1).",
        "Copy of `in_1` when block is active (`enable`=1)."}},
     }},
    {"Gate_IN",
     {
      {"in_1",
       {"Данные с панели (виртуальный канал `link_name`) → уходят на парный Gate/Gate_OUT.",
        "Data from panel (virtual channel `link_name`) → sent to paired Gate/Gate_OUT."}},
     }},
    {"Gate_OUT",
     {
      {"out_1",
       {"",
        ""}},
     }},
    {"Custom_Code",
     {
      {"in_1",
       {"",
        ""}},
      {"out_1",
       {"Пользовательский выход; задаётся в Code через `ctx.outputs`.",
        "User output; set in Code via `ctx.outputs`."}},
     }},
    {"debounce",
     {
      {"in_1",
       {"",
        ""}},
      {"out_1",
       {"",
        ""}},
     }},
    {"one_pulse",
     {
      {"in_rise",
       {"",
        ""}},
      {"in_fall",
       {"",
        ""}},
      {"out",
       {"",
        ""}},
     }},
    {"repeat",
     {
      {"start",
       {"",
        ""}},
      {"out",
       {"Импульсы **1** длительностью `time_pukse`, период `repeat_time` (мс).",
        "Pulses **1** for `time_pukse` ms, period `repeat_time` ms."}},
     }},
    {"sequence_pulse",
     {
      {"in_start",
       {"",
        ""}},
      {"reset",
       {"",
        ""}},
      {"pad_1",
       {"",
        ""}},
      {"pad_2",
       {"",
        ""}},
      {"pad_3",
       {"",
        ""}},
      {"out_1",
       {"",
        ""}},
      {"out_2",
       {"",
        ""}},
      {"out_3",
       {"",
        ""}},
     }},
    {"press_hold",
     {
      {"in_1",
       {"",
        ""}},
      {"Press_single",
       {"",
        ""}},
      {"Press_hold",
       {"",
        ""}},
     }},
    {"buffer",
     {
      {"in_1",
       {"",
        ""}},
      {"enabled",
       {"",
        ""}},
      {"out_1",
       {"",
        ""}},
     }},
    {"Concatenation",
     {
      {"in_1",
       {"",
        ""}},
      {"in_2",
       {"",
        ""}},
      {"out",
       {"",
        ""}},
     }},
    {"data_eq",
     {
      {"in_data",
       {"",
        ""}},
      {"out_1",
       {"",
        ""}},
     }},
    {"data_init",
     {
      {"in_1",
       {"",
        ""}},
      {"out",
       {"",
        ""}},
     }},
    {"send_data",
     {
      {"in_1",
       {"",
        ""}},
      {"enabled",
       {"",
        ""}},
      {"tx",
       {"",
        ""}},
     }},
    {"HTTP_client",
     {
      {"tx",
       {"",
        ""}},
      {"rx",
       {"",
        ""}},
      {"status",
       {"",
        ""}},
     }},
    {"telnet_init",
     {
      {"rx",
       {"",
        ""}},
      {"tx",
       {"",
        ""}},
      {"ready",
       {"",
        ""}},
     }},
    {"date_time",
     {
      {"time",
       {"",
        ""}},
      {"year",
       {"",
        ""}},
      {"date",
       {"",
        ""}},
      {"month",
       {"",
        ""}},
      {"day",
       {"",
        ""}},
      {"weekday",
       {"",
        ""}},
     }},
    {"wakeOnLan",
     {
      {"power_on",
       {"",
        ""}},
      {"tx",
       {"",
        ""}},
     }},
    {"audio_CVG_lev_v1",
     {
      {"init",
       {"",
        ""}},
      {"Level",
       {"",
        ""}},
      {"mute",
       {"",
        ""}},
      {"tx",
       {"",
        ""}},
     }},
    {"dsp_level_v1",
     {
      {"init",
       {"",
        ""}},
      {"Level",
       {"",
        ""}},
      {"mute",
       {"",
        ""}},
      {"tx",
       {"",
        ""}},
     }},
    {"dsp_stepper",
     {
      {"connected_dsp",
       {"",
        ""}},
      {"st_1",
       {"",
        ""}},
      {"st_2",
       {"",
        ""}},
      {"st_3",
       {"",
        ""}},
      {"st_4",
       {"",
        ""}},
      {"st_5",
       {"",
        ""}},
      {"st_6",
       {"",
        ""}},
      {"st_7",
       {"",
        ""}},
      {"st_8",
       {"",
        ""}},
      {"st_9",
       {"",
        ""}},
     }},
    {"inc_dec_lev",
     {
      {"up",
       {"",
        ""}},
      {"dn",
       {"",
        ""}},
      {"Mute",
       {"",
        ""}},
      {"fb_optional",
       {"",
        ""}},
      {"out",
       {"",
        ""}},
     }},
    {"number_pad",
     {
      {"d1",
       {"",
        ""}},
      {"d2",
       {"",
        ""}},
      {"d3",
       {"",
        ""}},
      {"d4",
       {"",
        ""}},
      {"d5",
       {"",
        ""}},
      {"d6",
       {"",
        ""}},
      {"d7",
       {"",
        ""}},
      {"d8",
       {"",
        ""}},
      {"d9",
       {"",
        ""}},
      {"d0",
       {"",
        ""}},
      {"clear",
       {"",
        ""}},
      {"backspace",
       {"",
        ""}},
      {"number",
       {"",
        ""}},
      {"pass_masked",
       {"",
        ""}},
     }},
    {"radio_button",
     {
      {"clear_all",
       {"",
        ""}},
      {"in_1",
       {"",
        ""}},
      {"pad_1",
       {"",
        ""}},
      {"pad_2",
       {"",
        ""}},
      {"out_1",
       {"",
        ""}},
     }},
    {"module_inputs",
     {
      {"in_1",
       {"Вход модуля на родительской схеме → passthrough на `out_1`.",
        "Module input on parent canvas → passthrough to `out_1`."}},
      {"out_1",
       {"",
        ""}},
     }},
    {"module_outputs",
     {
      {"in_1",
       {"",
        ""}},
      {"out_1",
       {"",
        ""}},
     }},
};

const DescriptionTable COMMON_PARAM_DESCRIPTIONS = {
    {"address",
     {"",
      ""}},
    {"port",
     {"",
      ""}},
    {"local_port",
     {"",
      ""}},
    {"uri",
     {"",
      ""}},
    {"interval",
     {"",
      ""}},
    {"keepalive",
     {"",
      ""}},
    {"read_timeout",
     {"",
      ""}},
    {"idle_timeout",
     {"Таймаут простоя до разрыва соединения (с, **0** — без ограничения).",
      "Idle timeout before disconnect (seconds, **0** = none)."}},
    {"login",
     {"",
      ""}},
    {"password",
     {"",
      ""}},
    {"com_port",
     {"",
      ""}},
    {"baud_rate",
     {"",
      ""}},
    {"data_bits",
     {"",
      ""}},
    {"parity",
     {"Чётность UART: `N` — none, `E` — even, `O` — odd.",
      "UART parity: `N` = none, `E` = even, `O` = odd."}},
    {"stop_bits",
     {"",
      ""}},
    {"connection_type",
     {"Тип подключения (tcp, udp, websocket, ssh, com, vorv_websocket_server…).",
      "Connection type (tcp, udp, websocket, ssh, com, vorv_websocket_server…)."}},
    {"relay1_set_path",
     {"",
      ""}},
    {"relay2_set_path",
     {"",
      ""}},
    {"link_name",
     {"Имя виртуального канала Gate/Gate_IN/Gate_OUT (пары по совпадению).",
      "Virtual Gate/Gate_IN/Gate_OUT channel name (paired by match)."}},
    {"panel_id",
     {"",
      ""}},
    {"default_link_id",
     {"",
      ""}},
    {"ip_address",
     {"",
      ""}},
    {"path",
     {"",
      ""}},
    {"timeout",
     {"",
      ""}},
    {"use_https",
     {"",
      ""}},
    {"headers",
     {"",
      ""}},
    {"mac",
     {"",
      ""}},
    {"type",
     {"",
      ""}},
    {"time",
     {"Время задержки или интервал (мс), в зависимости от блока.",
      "Delay or interval (ms), depending on block."}},
    {"repeat_time",
     {"",
      ""}},
    {"value",
     {"Шаг или значение по умолчанию (зависит от блока).",
      "Step or default value (block-specific)."}},
    {"instance",
     {"",
      ""}},
    {"max_lev",
     {"",
      ""}},
    {"min_lev",
     {"",
      ""}},
    {"max_length",
     {"",
      ""}},
    {"number_ch",
     {"",
      ""}},
    {"gap_ms",
     {"",
      ""}},
};

const BlockDescriptionTable INCLUDE_PARAM_DESCRIPTIONS = {
    {"ORV_SWT",
     {
      {"long_press_ms",
       {"",
        ""}},
      {"short_press_pulse_ms",
       {"",
        ""}},
      {"general_led",
       {"",
        ""}},
     }},
    {"ORV_V",
     {
      {"connection_type",
       {"Сервер WebSocket ORV-V (`vorv_websocket_server`).",
        "ORV-V WebSocket server (`vorv_websocket_server`)."}},
      {"address",
       {"Адрес прослушивания сервера (обычно `0.0.0.0`).",
        "Server listen address (often `0.0.0.0`)."}},
     }},
    {"data_eq",
     {
      {"out_1",
       {"Эталонное значение для сравнения с `in_data`.",
        "Reference value to compare with `in_data`."}},
     }},
    {"data_init",
     {
      {"in_1",
       {"",
        ""}},
     }},
    {"date_time",
     {
      {"time_display",
       {"",
        ""}},
     }},
    {"debounce",
     {
      {"time",
       {"",
        ""}},
     }},
    {"inc_dec_lev",
     {
      {"hold_time",
       {"",
        ""}},
      {"value",
       {"",
        ""}},
     }},
    {"number_pad",
     {
      {"max_length",
       {"",
        ""}},
     }},
    {"one_pulse",
     {
      {"time_pulse_ms",
       {"",
        ""}},
     }},
    {"press_hold",
     {
      {"time_hold_ms",
       {"",
        ""}},
      {"time_out_pulse_ms",
       {"",
        ""}},
     }},
    {"repeat",
     {
      {"time_pukse",
       {"Длительность импульса `out=1` (мс).",
        "Duration of `out=1` pulse (ms)."}},
     }},
    {"send_data",
     {
      {"in_1",
       {"",
        ""}},
     }},
    {"sequence_pulse",
     {
      {"time_pulse",
       {"",
        ""}},
      {"delay_1",
       {"",
        ""}},
      {"delay_2",
       {"",
        ""}},
     }},
    {"dsp_level_v1",
     {
      {"Level",
       {"",
        ""}},
      {"mute_label",
       {"",
        ""}},
      {"mute_instance",
       {"",
        ""}},
      {"subscribe_ms",
       {"",
        ""}},
      {"subscribe_gap_ms",
       {"",
        ""}},
     }},
    {"dsp_stepper",
     {
      {"delay_before_1_sec",
       {"",
        ""}},
      {"delay_before_2_sec",
       {"",
        ""}},
      {"delay_step_sec",
       {"",
        ""}},
     }},
    {"audio_CVG_lev_v1",
     {
      {"type",
       {"Направление канала: `IN` — вход, `OUT` — выход.",
        "Channel direction: `IN` or `OUT`."}},
      {"number_ch",
       {"",
        ""}},
      {"gap_ms",
       {"",
        ""}},
     }},
    {"HTTP_client",
     {
      {"type",
       {"",
        ""}},
     }},
};

namespace {

const DescriptionPair* find_pair(const DescriptionTable& table, std::string_view name) {
    for (const auto& [key, pair] : table) {
        if (key == name) return &pair;
    }
    return nullptr;
}

const DescriptionPair* find_block_pair(const BlockDescriptionTable& table,
                                       std::string_view block_name, std::string_view name) {
    for (const auto& [block, entries] : table) {
        if (block == block_name) return find_pair(entries, name);
    }
    return nullptr;
}

std::string pick(const DescriptionPair& pair, bool en) {
    return std::string(en ? pair.en : pair.ru);
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The template with every "{name}" replaced by its value.
std::string fill(std::string_view templ,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out(templ);
    for (const auto& [name, value] : values) {
        const std::string placeholder = "{" + std::string(name) + "}";
        for (std::size_t at = out.find(placeholder); at != std::string::npos;
             at = out.find(placeholder, at + value.size())) {
            out.replace(at, placeholder.size(), value);
        }
    }
    return out;
}

std::string link_id_text(std::string_view port, std::string_view in_ru, std::string_view in_en,
                         std::string_view out_ru, std::string_view out_en, bool en) {
    if (const std::string lid = link_id_number(port, "in_"); !lid.empty()) {
        return fill(en ? in_en : in_ru, {{"lid", lid}});
    }
    if (const std::string lid = link_id_number(port, "out_"); !lid.empty()) {
        return fill(en ? out_en : out_ru, {{"lid", lid}});
    }
    return {};
}

std::string include_port_fallback(const std::string& port, std::string_view block_name, bool en) {
    if (starts_with(port, "in_") && py::is_ascii_digits(std::string_view(port).substr(3))) {
        return fill(en ? "Data input **{n}** (logic of `{block_name}`)."
                       : "Вход данных **{n}** (логика блока `{block_name}`).",
                    {{"n", std::string_view(port).substr(3)}, {"block_name", block_name}});
    }
    if (starts_with(port, "out_") && py::is_ascii_digits(std::string_view(port).substr(4))) {
        return fill(en ? "Data output **{n}** (result of `{block_name}`)."
                       : "Выход данных **{n}** (результат блока `{block_name}`).",
                    {{"n", std::string_view(port).substr(4)}, {"block_name", block_name}});
    }
    if (starts_with(port, "in_")) {
        return fill(en ? "Input `{p}` — part of `{block_name}` logic."
                       : "Вход `{p}` — часть логики блока `{block_name}`.",
                    {{"p", port}, {"block_name", block_name}});
    }
    if (starts_with(port, "out") || starts_with(port, "st_") || starts_with(port, "pad_")) {
        return fill(en ? "Output `{p}` — result of `{block_name}`."
                       : "Выход `{p}` — результат работы блока `{block_name}`.",
                    {{"p", port}, {"block_name", block_name}});
    }
    return {};
}

std::string network_port_fallback(const std::string& port, bool en) {
    if (port == "relay1_set" || port == "relay2_set") {
        return en ? "Relay command: **1** = on, **0** = off."
                  : "Команда на реле: **1** — вкл, **0** — выкл.";
    }
    if (port == "relay1_fb" || port == "relay2_fb") {
        return en ? "Relay state feedback." : "Обратная связь состояния реле.";
    }
    if (port == "pulse") {
        return en ? "Trigger pulse for IR transmission." : "Импульс отправки IR-команды.";
    }
    return {};
}

}  // namespace

std::string link_id_number(std::string_view port, std::string_view prefix) {
    if (!starts_with(port, prefix)) return {};
    std::string_view rest = port.substr(prefix.size());
    if (!rest.empty() && rest.front() == '_') rest.remove_prefix(1);
    if (!py::is_ascii_digits(rest)) return {};
    return std::string(rest);
}

std::string describe_port(std::string_view port, std::string_view block_name,
                          std::string_view category, std::string_view language) {
    const bool en = language == "en";
    const std::string p = py::strip(port);
    if (p.empty()) return {};
    if (category == "custom") {
        if (p != "enable") return {};
        return pick(*find_pair(COMMON_PORT_DESCRIPTIONS, "enable"), en);
    }
    if (block_name == "ORV_V") {
        std::string text = link_id_text(p, "Данные для отправки на панель с **LinkID {lid}**.",
                                        "Data to send to panel with **LinkID {lid}**.",
                                        "Данные, полученные от панели с **LinkID {lid}**.",
                                        "Data received from panel with **LinkID {lid}**.", en);
        if (!text.empty()) return text;
    }
    if (block_name == "ORV_V_gate") {
        std::string text = link_id_text(p, "Значение с панели (**LinkID {lid}**) → в логику схемы.",
                                        "Value from panel (**LinkID {lid}**) → to canvas logic.",
                                        "Значение из логики схемы → на панель (**LinkID {lid}**).",
                                        "Value from canvas logic → to panel (**LinkID {lid}**).", en);
        if (!text.empty()) return text;
    }
    if (const DescriptionPair* pair = find_block_pair(INCLUDE_PORT_DESCRIPTIONS, block_name, p)) {
        return pick(*pair, en);
    }
    if (const DescriptionPair* pair = find_pair(COMMON_PORT_DESCRIPTIONS, p)) return pick(*pair, en);
    if (category == "include") return include_port_fallback(p, block_name, en);
    if (category == "network") return network_port_fallback(p, en);
    return {};
}

std::string describe_param(std::string_view key, std::string_view block_name,
                           std::string_view category, std::string_view language) {
    const bool en = language == "en";
    const std::string k = py::strip(key);
    if (k.empty() || k.front() == '_' || k == "note" || k == "gate_role" || k == "module_role") {
        return {};
    }
    if (category == "custom") return {};
    if (const DescriptionPair* pair = find_block_pair(INCLUDE_PARAM_DESCRIPTIONS, block_name, k)) {
        return pick(*pair, en);
    }
    if (const DescriptionPair* pair = find_pair(COMMON_PARAM_DESCRIPTIONS, k)) return pick(*pair, en);
    if (category == "include") {
        return fill(en ? "Parameter `{p}` of block `{block_name}`."
                       : "Параметр `{p}` блока `{block_name}`.",
                    {{"p", k}, {"block_name", block_name}});
    }
    if (category == "network") {
        return fill(en ? "Connection parameter `{p}`." : "Параметр подключения `{p}`.", {{"p", k}});
    }
    return {};
}

}  // namespace orvs
