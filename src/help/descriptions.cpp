/*
 * Turns the name of a port or parameter into a one-line description in Russian or English. The
 * texts come from four constant tables: ports and parameters each have one by block and one common
 * to all blocks. describe_port and describe_param try the block's own entry, then the common
 * entry, then a fallback for the include and network categories; LinkID ports are handled before
 * the tables, and custom blocks get almost no text. An empty result means there is nothing to say,
 * and the page builder prints a dash for it. No state is changed, so calls may come in any order.
 */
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

// Port texts by block, then by port. Names are matched exactly, case included: Press_hold is a
// port, press_hold the block it belongs to. An entry here hides the common one, so status of
// HTTP_client is about the 2xx reply and not about a connection. Each text becomes a cell of a
// Markdown table, so it must stay on one line and hold no bare pipe sign; a real line break in the
// send_data texts, in place of the doubled backslash, would split the row. Numbered ports left out
// here, such as in_3 of and, are covered by include_port_fallback.
const BlockDescriptionTable INCLUDE_PORT_DESCRIPTIONS = {
    {"ORV_SWT",
     {
         {"led_1",
          {"Состояние LED 1 с панели (вход отображения).",
           "LED 1 state from panel (display input)."}},
         {"led_2",
          {"Состояние LED 2 панели (вход отображения): **0** — выкл, **1** — вкл, **2** — "
           "переключить, **5** — без изменений.",
           "LED 2 state on the panel (display input): **0** = off, **1** = on, **2** = toggle, "
           "**5** = keep."}},
         {"led_3",
          {"Состояние LED 3 панели (вход отображения): **0** — выкл, **1** — вкл, **2** — "
           "переключить, **5** — без изменений.",
           "LED 3 state on the panel (display input): **0** = off, **1** = on, **2** = toggle, "
           "**5** = keep."}},
         {"led_4",
          {"Состояние LED 4 панели (вход отображения): **0** — выкл, **1** — вкл, **2** — "
           "переключить, **5** — без изменений.",
           "LED 4 state on the panel (display input): **0** = off, **1** = on, **2** = toggle, "
           "**5** = keep."}},
         {"led_5",
          {"Состояние LED 5 панели (вход отображения): **0** — выкл, **1** — вкл, **2** — "
           "переключить, **5** — без изменений.",
           "LED 5 state on the panel (display input): **0** = off, **1** = on, **2** = toggle, "
           "**5** = keep."}},
         {"led_6",
          {"Состояние LED 6 панели (вход отображения): **0** — выкл, **1** — вкл, **2** — "
           "переключить, **5** — без изменений.",
           "LED 6 state on the panel (display input): **0** = off, **1** = on, **2** = toggle, "
           "**5** = keep."}},
         {"led_7",
          {"Состояние LED 7 панели (вход отображения): **0** — выкл, **1** — вкл, **2** — "
           "переключить, **5** — без изменений.",
           "LED 7 state on the panel (display input): **0** = off, **1** = on, **2** = toggle, "
           "**5** = keep."}},
         {"rx_json",
          {"JSON-сообщение от панели SWT (`statusButton` с состоянием кнопок).",
           "JSON message from the SWT panel (`statusButton` with the button states)."}},
         {"btn_1",
          {"Короткое нажатие кнопки 1: импульс **1** после отпускания.",
           "Short press on button 1: a **1** pulse after release."}},
         {"btn_2",
          {"Короткое нажатие кнопки 2: импульс **1** после отпускания.",
           "Short press on button 2: a **1** pulse after release."}},
         {"btn_3",
          {"Короткое нажатие кнопки 3: импульс **1** после отпускания.",
           "Short press on button 3: a **1** pulse after release."}},
         {"btn_4",
          {"Короткое нажатие кнопки 4: импульс **1** после отпускания.",
           "Short press on button 4: a **1** pulse after release."}},
         {"btn_5",
          {"Короткое нажатие кнопки 5: импульс **1** после отпускания.",
           "Short press on button 5: a **1** pulse after release."}},
         {"btn_6",
          {"Короткое нажатие кнопки 6: импульс **1** после отпускания.",
           "Short press on button 6: a **1** pulse after release."}},
         {"long_1", {"Долгое нажатие кнопки 1.", "Long press on button 1."}},
         {"long_2", {"Долгое нажатие кнопки 2.", "Long press on button 2."}},
         {"long_3", {"Долгое нажатие кнопки 3.", "Long press on button 3."}},
         {"long_4", {"Долгое нажатие кнопки 4.", "Long press on button 4."}},
         {"long_5", {"Долгое нажатие кнопки 5.", "Long press on button 5."}},
         {"long_6", {"Долгое нажатие кнопки 6.", "Long press on button 6."}},
         {"tx_json", {"JSON-ответ на панель SWT.", "JSON response to SWT panel."}},
     }},
    {"ORV_V",
     {
         {"clients",
          {"Число подключённых клиентов/панелей.", "Number of connected clients/panels."}},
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
          {"Номер панели ORV-V для команды (дробная часть отбрасывается, 1…56535).",
           "ORV-V panel number for the command (fraction dropped, 1…56535)."}},
         {"status",
          {"Подключить (**1**) или отключить (**0**) панель; без значения — **1**.",
           "Connect (**1**) or disconnect (**0**) the panel; no value counts as **1**."}},
         {"to_orv_v_gate",
          {"Сигнал/данные для связанного ORV_V_gate.", "Signal/data for paired ORV_V_gate."}},
     }},
    {"and",
     {
         {"in_1",
          {"Логический вход 1; без значения — ложь.", "Logic input 1; no value counts as false."}},
         {"in_2",
          {"Логический вход 2; без значения — ложь.", "Logic input 2; no value counts as false."}},
         {"out_1",
          {"**1**, если все входы `in_N` истинны; иначе **0**.",
           "**1** when all `in_N` inputs are true; else **0**."}},
     }},
    {"or",
     {
         {"in_1",
          {"Логический вход 1; без значения — ложь.", "Logic input 1; no value counts as false."}},
         {"in_2",
          {"Логический вход 2; без значения — ложь.", "Logic input 2; no value counts as false."}},
         {"out_1",
          {"**1**, если хотя бы один вход `in_N` истинен; иначе **0**.",
           "**1** when any `in_N` input is true; else **0**."}},
     }},
    {"not",
     {
         {"in_1",
          {"Логический вход; пока значения нет, выход не выдаётся.",
           "Logic input; nothing is output until it has a value."}},
         {"out_1",
          {"**0**, если `in_1` истинен; иначе **1**.", "**0** when `in_1` is true; else **1**."}},
     }},
    {"Gate",
     {
         {"in_1",
          {"Значение для других Gate с тем же `link_name` (уходит на их `out_1`).",
           "Value for the other Gates with the same `link_name` (goes to their `out_1`)."}},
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
          {"Значение с входа `in_1` парного Gate_IN (тот же `link_name`).",
           "Value from `in_1` of the paired Gate_IN (same `link_name`)."}},
     }},
    {"Custom_Code",
     {
         {"in_1",
          {"Пользовательский вход; код читает его через `ctx.inputs`.",
           "User input; read in Code via `ctx.inputs`."}},
         {"out_1",
          {"Пользовательский выход; задаётся в Code через `ctx.outputs`.",
           "User output; set in Code via `ctx.outputs`."}},
     }},
    {"debounce",
     {
         {"in_1",
          {"Сигнал с дребезгом (кнопка, контакт, датчик).",
           "Bouncing signal (button, contact, sensor)."}},
         {"out_1",
          {"Значение `in_1`, продержавшееся `time` мс.",
           "Value of `in_1` that held for `time` ms."}},
     }},
    {"one_pulse",
     {
         {"in_rise", {"Фронт **0 → 1** запускает импульс.", "A **0 → 1** edge starts the pulse."}},
         {"in_fall", {"Спад **1 → 0** запускает импульс.", "A **1 → 0** edge starts the pulse."}},
         {"out",
          {"Импульс **1** длиной `time_pulse_ms` мс, затем **0**.",
           "A **1** pulse of `time_pulse_ms` ms, then **0**."}},
     }},
    {"repeat",
     {
         {"start",
          {"**1** — запустить импульсы, **0** — остановить (`out` = **0**).",
           "**1** = start pulsing, **0** = stop (`out` = **0**)."}},
         {"out",
          {"Импульсы **1** длительностью `time_pukse`, период `repeat_time` (мс).",
           "Pulses **1** for `time_pukse` ms, period `repeat_time` ms."}},
     }},
    {"sequence_pulse",
     {
         {"in_start",
          {"**1** запускает последовательность заново.", "**1** restarts the sequence."}},
         {"reset",
          {"**1** останавливает последовательность и обнуляет выходы.",
           "**1** stops the sequence and clears every output."}},
         {"pad_1",
          {"**1** с шага 1 до сброса или нового запуска.",
           "**1** from step 1 until reset or restart."}},
         {"pad_2",
          {"**1** с шага 2 до сброса или нового запуска.",
           "**1** from step 2 until reset or restart."}},
         {"pad_3",
          {"**1** с шага 3 до сброса или нового запуска.",
           "**1** from step 3 until reset or restart."}},
         {"out_1",
          {"Импульс **1** сразу при запуске (длина `time_pulse` мс).",
           "A **1** pulse right at start (`time_pulse` ms long)."}},
         {"out_2",
          {"Импульс **1** через `delay_1` мс после запуска.",
           "A **1** pulse `delay_1` ms after start."}},
         {"out_3",
          {"Импульс **1** ещё через `delay_2` мс.", "A **1** pulse another `delay_2` ms later."}},
     }},
    {"press_hold",
     {
         {"in_1",
          {"Кнопка: **1** — нажата, **0** — отпущена.",
           "Button: **1** = pressed, **0** = released."}},
         {"Press_single",
          {"Импульс **1** при отпускании раньше `time_hold_ms`.",
           "A **1** pulse on release before `time_hold_ms`."}},
         {"Press_hold",
          {"Импульс **1**, когда кнопка удержана `time_hold_ms`.",
           "A **1** pulse once the button is held for `time_hold_ms`."}},
     }},
    {"buffer",
     {
         {"in_1",
          {"Значение; при `enable`=0 копится, последнее уходит при `enable`=1.",
           "Value; held while `enable`=0, the last one goes out at `enable`=1."}},
         {"enabled",
          {"Повтор состояния `enable`: **1** или **0**.", "Mirror of `enable`: **1** or **0**."}},
         {"out_1",
          {"Значение `in_1`, пропущенное буфером.", "Value of `in_1` let through by the buffer."}},
     }},
    {"Concatenation",
     {
         {"in_1",
          {"Первая часть склейки (текст, число или байты).",
           "First part to join (text, number or bytes)."}},
         {"in_2",
          {"Вторая часть склейки (текст, число или байты).",
           "Second part to join (text, number or bytes)."}},
         {"out",
          {"Тексты `in_N` подряд; байты, если все входы — байты.",
           "The `in_N` texts joined; bytes when every input is bytes."}},
     }},
    {"data_eq",
     {
         {"in_data",
          {"Значение для сравнения с параметром `out_1`.",
           "Value compared with parameter `out_1`."}},
         {"out_1",
          {"**1** при совпадении (как текст или как число), иначе **0**.",
           "**1** on a match (as text or as number), else **0**."}},
     }},
    {"data_init",
     {
         {"in_1",
          {"**1** выдаёт параметр `in_1` на `out` ещё раз.",
           "**1** sends parameter `in_1` to `out` again."}},
         {"out",
          {"Значение параметра `in_1` (число или текст).",
           "Value of parameter `in_1` (number or text)."}},
     }},
    {"send_data",
     {
         {"in_1",
          {"**1** отправляет текст параметра `in_1` на `tx`.",
           "**1** sends the text of parameter `in_1` to `tx`."}},
         {"enabled",
          {"Повтор состояния `enable`: **1** или **0**.", "Mirror of `enable`: **1** or **0**."}},
         {"tx",
          {"Текст параметра `in_1` с разобранными `\\r`, `\\n`, `\\t`.",
           "Text of parameter `in_1` with `\\r`, `\\n`, `\\t` decoded."}},
     }},
    {"HTTP_client",
     {
         {"tx",
          {"Значение отправляет запрос: тело для POST/PUT/PATCH, путь `/…` для остальных.",
           "A value sends the request: body for POST/PUT/PATCH, a `/…` path for the others."}},
         {"rx",
          {"Тело ответа (текст UTF-8 или байты, до 4 МБ).",
           "Response body (UTF-8 text or bytes, up to 4 MB)."}},
         {"status",
          {"**1** — ответ 2xx, **0** — другой код, ошибка или нет ответа.",
           "**1** = 2xx reply, **0** = other code, error or no reply."}},
     }},
    {"telnet_init",
     {
         {"rx",
          {"Данные от TCP_Client (байты с командами Telnet).",
           "Data from TCP_Client (bytes with Telnet commands)."}},
         {"tx",
          {"Ответы WONT/DONT в байтах — обратно в TCP_Client.",
           "WONT/DONT replies as bytes, back to TCP_Client."}},
         {"ready",
          {"**1**, когда полученные команды разобраны и отвечены.",
           "**1** once the received commands are parsed and answered."}},
     }},
    {"date_time",
     {
         {"time",
          {"Время по формату `time_display` (часы этого компьютера).",
           "Time formatted by `time_display` (this computer's clock)."}},
         {"year", {"Год, например **2025**.", "Year, e.g. **2025**."}},
         {"date", {"Дата в виде `ДД.ММ.ГГГГ`.", "Date as `DD.MM.YYYY`."}},
         {"month", {"Месяц, **1**…**12**.", "Month, **1**…**12**."}},
         {"day", {"День месяца, **1**…**31**.", "Day of the month, **1**…**31**."}},
         {"weekday",
          {"День недели: **1** — понедельник … **7** — воскресенье.",
           "Weekday: **1** = Monday … **7** = Sunday."}},
     }},
    {"wakeOnLan",
     {
         {"power_on",
          {"**1** отправляет пакет Wake-on-LAN.", "**1** sends the Wake-on-LAN packet."}},
         {"tx",
          {"Пакет Wake-on-LAN (102 байта) — для UDP_Client, порт 9.",
           "Wake-on-LAN packet (102 bytes), for UDP_Client on port 9."}},
     }},
    {"audio_CVG_lev_v1",
     {
         {"init",
          {"**1** отправляет последний уровень и mute ещё раз.",
           "**1** sends the last level and mute again."}},
         {"Level",
          {"Уровень канала (число, ограничен `min_lev`…`max_lev`).",
           "Channel level (a number, limited to `min_lev`…`max_lev`)."}},
         {"mute",
          {"Mute: **1** — звук выключен, **0** — включён.",
           "Mute: **1** = sound off, **0** = sound on."}},
         {"tx",
          {"Команды `SET …` для процессора, строка с LF.",
           "`SET …` commands for the processor, one line with LF."}},
     }},
    {"dsp_level_v1",
     {
         {"init",
          {"**1** отправляет подписки SUBSCRIBE на уровень и mute.",
           "**1** sends SUBSCRIBE for the level and mute."}},
         {"Level",
          {"Уровень (число, ограничен `min_lev`…`max_lev`).",
           "Level (a number, limited to `min_lev`…`max_lev`)."}},
         {"mute", {"Mute: **1** — включить, **0** — выключить.", "Mute: **1** = on, **0** = off."}},
         {"tx",
          {"Команды LEVEL, MUTE и SUBSCRIBE для DSP, строка с LF.",
           "LEVEL, MUTE and SUBSCRIBE commands for the DSP, one line with LF."}},
     }},
    {"dsp_stepper",
     {
         {"connected_dsp",
          {"**1** — DSP на связи: шаги запускаются; **0** — сброс.",
           "**1** = DSP connected: the steps start; **0** = reset."}},
         {"st_1",
          {"Шаг 1: **1** через `delay_before_1_sec` с после подключения.",
           "Step 1: **1** `delay_before_1_sec` s after connecting."}},
         {"st_2",
          {"Шаг 2: **1** через `delay_before_2_sec` с после `st_1`.",
           "Step 2: **1** `delay_before_2_sec` s after `st_1`."}},
         {"st_3",
          {"Шаг 3: **1** через `delay_step_sec` с после `st_2`.",
           "Step 3: **1** `delay_step_sec` s after `st_2`."}},
         {"st_4",
          {"Шаг 4: **1** через `delay_step_sec` с после `st_3`.",
           "Step 4: **1** `delay_step_sec` s after `st_3`."}},
         {"st_5",
          {"Шаг 5: **1** через `delay_step_sec` с после `st_4`.",
           "Step 5: **1** `delay_step_sec` s after `st_4`."}},
         {"st_6",
          {"Шаг 6: **1** через `delay_step_sec` с после `st_5`.",
           "Step 6: **1** `delay_step_sec` s after `st_5`."}},
         {"st_7",
          {"Шаг 7: **1** через `delay_step_sec` с после `st_6`.",
           "Step 7: **1** `delay_step_sec` s after `st_6`."}},
         {"st_8",
          {"Шаг 8: **1** через `delay_step_sec` с после `st_7`.",
           "Step 8: **1** `delay_step_sec` s after `st_7`."}},
         {"st_9",
          {"Шаг 9: **1** через `delay_step_sec` с после `st_8`.",
           "Step 9: **1** `delay_step_sec` s after `st_8`."}},
     }},
    {"inc_dec_lev",
     {
         {"up",
          {"**1** прибавляет `value`; удержание повторяет шаг.",
           "**1** adds `value`; holding repeats the step."}},
         {"dn",
          {"**1** вычитает `value`; удержание повторяет шаг.",
           "**1** subtracts `value`; holding repeats the step."}},
         {"Mute",
          {"**1** выдаёт `min_lev`, **0** — прежний уровень.",
           "**1** outputs `min_lev`, **0** restores the level."}},
         {"fb_optional",
          {"Текущий уровень от устройства (на `out` не выдаётся).",
           "Current level from the device (not sent to `out`)."}},
         {"out",
          {"Уровень в пределах `min_lev`…`max_lev`, при изменении.",
           "Level within `min_lev`…`max_lev`, on change."}},
     }},
    {"number_pad",
     {
         {"d1", {"**1** дописывает цифру 1.", "**1** appends the digit 1."}},
         {"d2", {"**1** дописывает цифру 2.", "**1** appends the digit 2."}},
         {"d3", {"**1** дописывает цифру 3.", "**1** appends the digit 3."}},
         {"d4", {"**1** дописывает цифру 4.", "**1** appends the digit 4."}},
         {"d5", {"**1** дописывает цифру 5.", "**1** appends the digit 5."}},
         {"d6", {"**1** дописывает цифру 6.", "**1** appends the digit 6."}},
         {"d7", {"**1** дописывает цифру 7.", "**1** appends the digit 7."}},
         {"d8", {"**1** дописывает цифру 8.", "**1** appends the digit 8."}},
         {"d9", {"**1** дописывает цифру 9.", "**1** appends the digit 9."}},
         {"d0", {"**1** дописывает цифру 0.", "**1** appends the digit 0."}},
         {"clear", {"**1** стирает весь набор.", "**1** clears the whole entry."}},
         {"backspace", {"**1** стирает последнюю цифру.", "**1** deletes the last digit."}},
         {"number", {"Набранные цифры (текст).", "The digits entered (text)."}},
         {"pass_masked",
          {"Столько же `*`, сколько цифр (для показа пароля).",
           "As many `*` as digits (for a password display)."}},
     }},
    {"radio_button",
     {
         {"clear_all",
          {"**1** сбрасывает все `pad_N` в **0**.", "**1** sets every `pad_N` to **0**."}},
         {"in_1", {"Номер N выбранного пункта.", "Number N of the chosen item."}},
         {"pad_1", {"**1**, когда выбран пункт 1.", "**1** while item 1 is chosen."}},
         {"pad_2", {"**1**, когда выбран пункт 2.", "**1** while item 2 is chosen."}},
         {"out_1",
          {"Номер выбранного пункта, **0** — ничего не выбрано.",
           "Number of the chosen item, **0** = none."}},
     }},
    {"module_inputs",
     {
         {"in_1",
          {"Вход модуля на родительской схеме → passthrough на `out_1`.",
           "Module input on parent canvas → passthrough to `out_1`."}},
         {"out_1",
          {"Значение входа модуля `in_1` внутри модуля.",
           "Value of module input `in_1` inside the module."}},
     }},
    {"module_outputs",
     {
         {"in_1",
          {"Значение изнутри модуля → на выход модуля `out_1`.",
           "Value from inside the module → to module output `out_1`."}},
         {"out_1", {"Выход модуля на родительской схеме.", "Module output on the parent canvas."}},
     }},
};

// Parameter texts for blocks that have no entry of their own. The wording has to fit each block
// that uses the name, which is why type, time and value say that the meaning depends on the block;
// a more exact text belongs in INCLUDE_PARAM_DESCRIPTIONS. Ranges and units are plain text that
// nothing in this code enforces or computes, so a changed limit has to be changed by hand in both
// languages. The panel_id text describes a sum: panel 5 means server port 9005.
const DescriptionTable COMMON_PARAM_DESCRIPTIONS = {
    {"address",
     {"IP-адрес или имя хоста (у серверов — адрес прослушивания).",
      "IP address or host name (listen address for servers)."}},
    {"port", {"Порт удалённой стороны или прослушивания.", "Remote or listen port."}},
    {"local_port",
     {"Локальный UDP-порт приёма (общий для блоков с тем же портом).",
      "Local UDP receive port (shared by blocks on the same port)."}},
    {"uri",
     {"Адрес WebSocket `ws://хост:порт/путь`; пусто — из `address` и `port`.",
      "WebSocket URI `ws://host:port/path`; empty = built from `address` and `port`."}},
    {"interval",
     {"Пауза перед повторным подключением (с).", "Pause before reconnecting (seconds)."}},
    {"keepalive",
     {"Период keepalive/ping для проверки связи (с, **0** — выкл).",
      "Keepalive/ping period that checks the link (seconds, **0** = off)."}},
    {"read_timeout",
     {"Ожидание данных до проверки связи (с, **0** — без ограничения).",
      "Receive wait before the link is checked (seconds, **0** = no limit)."}},
    {"idle_timeout",
     {"Таймаут простоя до разрыва соединения (с, **0** — без ограничения).",
      "Idle timeout before disconnect (seconds, **0** = none)."}},
    {"login", {"Имя пользователя SSH.", "SSH user name."}},
    {"password", {"Пароль SSH (вход только по паролю).", "SSH password (password login only)."}},
    {"com_port",
     {"Последовательный порт: `com1` → `/dev/com1` или путь `/dev/…`.",
      "Serial port: `com1` → `/dev/com1`, or a `/dev/…` path."}},
    {"baud_rate", {"Скорость UART (бод), например `115200`.", "UART speed (baud), e.g. `115200`."}},
    {"data_bits", {"Биты данных UART: `5`…`8`.", "UART data bits: `5`…`8`."}},
    {"parity",
     {"Чётность UART: `N` — none, `E` — even, `O` — odd.",
      "UART parity: `N` = none, `E` = even, `O` = odd."}},
    {"stop_bits",
     {"Стоповые биты UART: `1`, `1.5` или `2`.", "UART stop bits: `1`, `1.5` or `2`."}},
    {"connection_type",
     {"Тип подключения (tcp, udp, websocket, ssh, com, vorv_websocket_server…).",
      "Connection type (tcp, udp, websocket, ssh, com, vorv_websocket_server…)."}},
    {"relay1_set_path",
     {"Файл значения GPIO реле 1 (`…/value`).", "GPIO value file of relay 1 (`…/value`)."}},
    {"relay2_set_path",
     {"Файл значения GPIO реле 2 (`…/value`).", "GPIO value file of relay 2 (`…/value`)."}},
    {"link_name",
     {"Имя виртуального канала Gate/Gate_IN/Gate_OUT (пары по совпадению).",
      "Virtual Gate/Gate_IN/Gate_OUT channel name (paired by match)."}},
    {"panel_id",
     {"Номер панели ORV-V: порт сервера — 9000 + `panel_id`.",
      "ORV-V panel number: the server port is 9000 + `panel_id`."}},
    {"default_link_id",
     {"LinkID для строк панели без своего LinkID.", "LinkID for panel rows that carry none."}},
    {"ip_address",
     {"IP-адрес или имя HTTP-сервера.", "IP address or host name of the HTTP server."}},
    {"path", {"Путь запроса, например `/api/status`.", "Request path, e.g. `/api/status`."}},
    {"timeout", {"Предельное время ответа (с, 0.1…120).", "Reply time limit (seconds, 0.1…120)."}},
    {"use_https",
     {"**1** — HTTPS с проверкой сертификата, **0** — HTTP.",
      "**1** = HTTPS with certificate check, **0** = HTTP."}},
    {"headers",
     {"Заголовки запроса: строки `Имя: значение` или JSON-объект.",
      "Request headers: `Name: value` lines or a JSON object."}},
    {"mac",
     {"MAC-адрес: 12 шестнадцатеричных цифр с `:`, `-`, `.` или без.",
      "MAC address: 12 hex digits, with `:`, `-`, `.` or none."}},
    {"type",
     {"Тип: метод HTTP или направление канала (зависит от блока).",
      "Type: HTTP method or channel direction (block-specific)."}},
    {"time",
     {"Время задержки или интервал (мс), в зависимости от блока.",
      "Delay or interval (ms), depending on block."}},
    {"repeat_time", {"Период повторения импульсов (мс).", "Pulse repeat period (ms)."}},
    {"value",
     {"Шаг или значение по умолчанию (зависит от блока).",
      "Step or default value (block-specific)."}},
    {"instance",
     {"Номер экземпляра блока уровня в DSP.", "Instance number of the level block in the DSP."}},
    {"max_lev",
     {"Верхний предел уровня, в единицах уровня (у аудиопроцессоров обычно дБ).",
      "Upper level limit, in the level's own units (dB for most audio processors)."}},
    {"min_lev",
     {"Нижний предел уровня, в единицах уровня (у аудиопроцессоров обычно дБ).",
      "Lower level limit, in the level's own units (dB for most audio processors)."}},
    {"max_length", {"Наибольшая длина (символов).", "Maximum length (characters)."}},
    {"number_ch", {"Номер канала (1…256).", "Channel number (1…256)."}},
    {"gap_ms", {"Пауза между командами (мс).", "Pause between commands (ms)."}},
};

// Parameter texts by block, looked up before the common ones. They are kept apart from the port
// texts because one block can use a name for both: in data_eq the parameter out_1 is the reference
// value, while the port out_1 is the result. Port texts also quote parameter names, such as
// time_pukse in the out text of repeat, so renaming a parameter means changing its key here and
// the port texts that mention it. Where the common text would do, an entry can still add detail:
// time of debounce gives the range 0 to 60000 ms.
const BlockDescriptionTable INCLUDE_PARAM_DESCRIPTIONS = {
    {"ORV_SWT",
     {
         {"long_press_ms",
          {"Порог долгого нажатия (мс, 50…60000).", "Long-press threshold (ms, 50…60000)."}},
         {"short_press_pulse_ms",
          {"Длина импульса `btn_N` после короткого нажатия (мс).",
           "Length of the `btn_N` pulse after a short press (ms)."}},
         {"general_led",
          {"Общая команда LED: **0**, **1**, **2** или **5** (без изменений).",
           "Common LED command: **0**, **1**, **2** or **5** (keep)."}},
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
          {"Значение для `out`: целое, дробное число или текст.",
           "Value for `out`: integer, fraction or text."}},
     }},
    {"date_time",
     {
         {"time_display",
          {"Формат `time` для strftime, например `%H:%M`.",
           "strftime format of `time`, e.g. `%H:%M`."}},
     }},
    {"debounce",
     {
         {"time",
          {"Время устойчивости сигнала (мс, 0…60000, **0** — сразу).",
           "Time the signal must hold (ms, 0…60000, **0** = at once)."}},
     }},
    {"inc_dec_lev",
     {
         {"hold_time",
          {"Период повтора шага при удержании (мс, 50…10000).",
           "Step repeat period while held (ms, 50…10000)."}},
         {"value", {"Шаг изменения уровня за одно нажатие.", "Level step per press."}},
     }},
    {"number_pad",
     {
         {"max_length", {"Наибольшее число цифр (1…64).", "Maximum number of digits (1…64)."}},
     }},
    {"one_pulse",
     {
         {"time_pulse_ms",
          {"Длина импульса `out` (мс, 10…3600000).",
           "Length of the `out` pulse (ms, 10…3600000)."}},
     }},
    {"press_hold",
     {
         {"time_hold_ms", {"Порог удержания (мс, 50…60000).", "Hold threshold (ms, 50…60000)."}},
         {"time_out_pulse_ms",
          {"Длина выходных импульсов (мс, 10…60000).",
           "Length of the output pulses (ms, 10…60000)."}},
     }},
    {"repeat",
     {
         {"time_pukse", {"Длительность импульса `out=1` (мс).", "Duration of `out=1` pulse (ms)."}},
     }},
    {"send_data",
     {
         {"in_1",
          {"Текст для `tx`; `\\r`, `\\n`, `\\t`, `\\\\` — управляющие символы.",
           "Text for `tx`; `\\r`, `\\n`, `\\t`, `\\\\` become control characters."}},
     }},
    {"sequence_pulse",
     {
         {"time_pulse",
          {"Длина импульсов `out_N` (мс, 10…3600000).",
           "Length of the `out_N` pulses (ms, 10…3600000)."}},
         {"delay_1", {"Пауза от `out_1` до `out_2` (мс).", "Delay from `out_1` to `out_2` (ms)."}},
         {"delay_2", {"Пауза от `out_2` до `out_3` (мс).", "Delay from `out_2` to `out_3` (ms)."}},
     }},
    {"dsp_level_v1",
     {
         {"Level",
          {"Имя блока уровня в DSP, например `Level1`.",
           "Name of the level block in the DSP, e.g. `Level1`."}},
         {"mute_label",
          {"Имя блока mute в DSP, например `Mute1`.",
           "Name of the mute block in the DSP, e.g. `Mute1`."}},
         {"mute_instance", {"Номер экземпляра блока mute.", "Instance number of the mute block."}},
         {"subscribe_ms",
          {"Период обновлений по подписке (мс, 0…60000).",
           "Update period of the subscriptions (ms, 0…60000)."}},
         {"subscribe_gap_ms",
          {"Пауза между двумя командами SUBSCRIBE (мс).",
           "Pause between the two SUBSCRIBE commands (ms)."}},
     }},
    {"dsp_stepper",
     {
         {"delay_before_1_sec",
          {"Пауза до `st_1` (с, 0…3600).", "Delay before `st_1` (s, 0…3600)."}},
         {"delay_before_2_sec",
          {"Пауза от `st_1` до `st_2` (с, 0…3600).", "Delay from `st_1` to `st_2` (s, 0…3600)."}},
         {"delay_step_sec",
          {"Пауза между остальными шагами (с, 0…3600).",
           "Delay between the further steps (s, 0…3600)."}},
     }},
    {"audio_CVG_lev_v1",
     {
         {"type",
          {"Направление канала: `IN` — вход, `OUT` — выход.", "Channel direction: `IN` or `OUT`."}},
         {"number_ch", {"Номер канала процессора (1…256).", "Processor channel number (1…256)."}},
         {"gap_ms",
          {"Пауза между строками при `init` (мс, 0…10000).",
           "Pause between the lines on `init` (ms, 0…10000)."}},
     }},
    {"HTTP_client",
     {
         {"type",
          {"Метод HTTP: GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS.",
           "HTTP method: GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS."}},
     }},
};

namespace {

// A linear search, so the first entry wins and a second one with the same name would never be
// reached. The loop binds by reference, which makes the returned pointer lead to the pair in the
// table itself; it stays valid as long as the table does. nullptr is the signal to try the next
// source.
const DescriptionPair* find_pair(const DescriptionTable& table, std::string_view name) {
    for (const auto& [key, pair] : table) {
        if (key == name) return &pair;
    }
    return nullptr;
}

const DescriptionPair* find_block_pair(const BlockDescriptionTable& table,
                                       std::string_view block_name, std::string_view name) {
    for (const auto& [block, entries] : table) {
        // The search ends at the first entry for the block, even when the name isn't among its
        // texts. All texts of a block must therefore stay in one entry: a second entry under the
        // same block name would be ignored. An unknown block and an unknown name both give
        // nullptr, and both send the caller on to the common table.
        if (block == block_name) return find_pair(entries, name);
    }
    return nullptr;
}

// The table rows give Russian first, so swapping the two texts of an entry would show each reader
// the other language. The result is a copy, independent of the table.
std::string pick(const DescriptionPair& pair, bool en) {
    return std::string(en ? pair.en : pair.ru);
}

// substr shortens its count to the length of the text, so a text shorter than the prefix compares
// unequal instead of failing: in tested against in_ gives false.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The template with every "{name}" replaced by its value.
std::string fill(std::string_view templ,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out(templ);
    // The pairs are applied one after another to the same string. A value put in earlier is thus
    // searched for the placeholders of later pairs, so the order of the list can matter.
    for (const auto& [name, value] : values) {
        // A placeholder without a pair stays in the text, braces and all, so the list has to name
        // each one the template uses. A pair the template doesn't use changes nothing.
        const std::string placeholder = "{" + std::string(name) + "}";
        // The search goes on after the inserted value, not at its start, so a value that holds its
        // own placeholder can't loop for ever. In the English text for a numbered input, {n}
        // starts at 13; with the value 3 it shrinks to one character and the search resumes at 14.
        for (std::size_t at = out.find(placeholder); at != std::string::npos;
             at = out.find(placeholder, at + value.size())) {
            out.replace(at, placeholder.size(), value);
        }
    }
    return out;
}

// Chooses the text of a LinkID port by its prefix. Each caller passes its own four texts, because
// the same prefix means opposite directions in the two blocks that use this. The texts mark the
// number with {lid}, so out_12 gives the out text with 12 in it. A port of neither kind gives an
// empty string, and the caller then goes on to the tables.
std::string link_id_text(std::string_view port, std::string_view in_ru, std::string_view in_en,
                         std::string_view out_ru, std::string_view out_en, bool en) {
    // One call answers two questions: an empty string means this is no LinkID port of that prefix,
    // and anything else is the number. The digits stay text, so in_007 is shown with its zeros.
    if (const std::string lid = link_id_number(port, "in_"); !lid.empty()) {
        return fill(en ? in_en : in_ru, {{"lid", lid}});
    }
    // The two prefixes exclude each other, so an in_ name without a proper number gets here but
    // fails this test as well.
    if (const std::string lid = link_id_number(port, "out_"); !lid.empty()) {
        return fill(en ? out_en : out_ru, {{"lid", lid}});
    }
    return {};
}

// Last resort for ports of include blocks that neither table knows. The tests go from narrow to
// wide: a numbered port is tried before other names with the same prefix. With the wide test
// first, in_3 of the block and would be described as some part of the logic instead of as data
// input 3.
std::string include_port_fallback(const std::string& port, std::string_view block_name, bool en) {
    // The prefix test has to come first in the condition: substr(3) throws for a port of fewer
    // than three characters, and && keeps it from being called then.
    if (starts_with(port, "in_") && py::is_ascii_digits(std::string_view(port).substr(3))) {
        return fill(en ? "Data input **{n}** (logic of `{block_name}`)."
                       : "Вход данных **{n}** (логика блока `{block_name}`).",
                    {{"n", std::string_view(port).substr(3)}, {"block_name", block_name}});
    }
    // The offset follows the length of the prefix. For out_4 of sequence_pulse, 4 leaves the digit
    // 4; an offset of 3 would leave _4 and fail the digit test.
    if (starts_with(port, "out_") && py::is_ascii_digits(std::string_view(port).substr(4))) {
        return fill(en ? "Data output **{n}** (result of `{block_name}`)."
                       : "Выход данных **{n}** (результат блока `{block_name}`).",
                    {{"n", std::string_view(port).substr(4)}, {"block_name", block_name}});
    }
    // What follows in_ isn't a number here, as in in_left, so the text shows the whole port name
    // instead.
    if (starts_with(port, "in_")) {
        return fill(en ? "Input `{p}` — part of `{block_name}` logic."
                       : "Вход `{p}` — часть логики блока `{block_name}`.",
                    {{"p", port}, {"block_name", block_name}});
    }
    // out is tested without an underscore, so it covers out itself and names such as output
    // besides the out_ names without a number. Ports with st_ and pad_ that go beyond the table
    // land here too: st_10 of dsp_stepper and pad_3 of radio_button are both described as outputs.
    if (starts_with(port, "out") || starts_with(port, "st_") || starts_with(port, "pad_")) {
        return fill(en ? "Output `{p}` — result of `{block_name}`."
                       : "Выход `{p}` — результат работы блока `{block_name}`.",
                    {{"p", port}, {"block_name", block_name}});
    }
    // The function isn't told whether the port is an input or an output, so a name without one of
    // these prefixes gets no text instead of a guess.
    return {};
}

// Called only after both tables have missed, so tx, rx and status, which the common table holds,
// never get here. Names are compared whole: relay1_set has a text, while relay3_set has none and
// shows a dash.
std::string network_port_fallback(const std::string& port, bool en) {
    if (port == "relay1_set" || port == "relay2_set") {
        return en ? "Relay command: **1** = on, **0** = off."
                  : "Команда на реле: **1** — вкл, **0** — выкл.";
    }
    // set is the command to a relay and fb the state that comes back from it. Both relays share
    // one text, so the relay number shows only in the port name beside it.
    if (port == "relay1_fb" || port == "relay2_fb") {
        return en ? "Relay state feedback." : "Обратная связь состояния реле.";
    }
    if (port == "pulse") {
        return en ? "Trigger pulse for IR transmission." : "Импульс отправки IR-команды.";
    }
    return {};
}

}  // namespace

// Gives the digits after the prefix as text, or an empty string when the port doesn't have that
// form. One more underscore may stand in between: with the prefix in_, both in_5 and in__5 give 5,
// while in___5 leaves _5, which isn't all digits, and gives nothing. in_5a gives nothing either.
std::string link_id_number(std::string_view port, std::string_view prefix) {
    if (!starts_with(port, prefix)) return {};
    // rest is a view into port, so nothing is copied while the form is being tested; the string
    // returned at the end owns its text.
    std::string_view rest = port.substr(prefix.size());
    // The empty test guards front(), which must not be called on an empty view. rest is empty when
    // the port is just the prefix.
    if (!rest.empty() && rest.front() == '_') rest.remove_prefix(1);
    // A bare prefix ends in an empty result whatever this test makes of an empty view, so callers
    // can rely on empty meaning no number.
    if (!py::is_ascii_digits(rest)) return {};
    return std::string(rest);
}

// Sources are tried from the most to the least specific, and the first one with a text wins, so
// moving a step changes which text is shown. The port isn't checked against the block's template:
// a name the block doesn't have still gets a text when a table or fallback knows it. block_name
// and category are compared exactly, case included, with the plain words custom, include and
// network for the category.
std::string describe_port(std::string_view port, std::string_view block_name,
                          std::string_view category, std::string_view language) {
    // Only the exact value en selects English; any other language value gives Russian.
    const bool en = language == "en";
    // Stripping lets a name with white space around it find its table entry. A name of white space
    // only becomes empty and gets no text.
    const std::string p = py::strip(port);
    if (p.empty()) return {};
    // Has to come before the tables. A custom block could share its name with a built-in one, or
    // have ports such as in_1 or status, and a built-in text could then describe something else.
    if (category == "custom") {
        if (p != "enable") return {};
        // The result of find_pair is used without a test, so the enable entry must stay in
        // COMMON_PORT_DESCRIPTIONS; without it this would follow a null pointer.
        return pick(*find_pair(COMMON_PORT_DESCRIPTIONS, "enable"), en);
    }
    if (block_name == "ORV_V") {
        // For this block in_ is data going to the panel and out_ is data coming from it. The
        // LinkID is part of the port name, so the text is built from the name and needs no table
        // entry: in_12 gives the sending text with LinkID 12.
        std::string text = link_id_text(p, "Данные для отправки на панель с **LinkID {lid}**.",
                                        "Data to send to panel with **LinkID {lid}**.",
                                        "Данные, полученные от панели с **LinkID {lid}**.",
                                        "Data received from panel with **LinkID {lid}**.", en);
        // Empty means the port has no LinkID form, as with clients, and the search goes on in the
        // tables.
        if (!text.empty()) return text;
    }
    if (block_name == "ORV_V_gate") {
        // The directions are the reverse of those of ORV_V: in_ is a value from the panel and out_
        // a value to the panel, so the two blocks can't share their texts. panel_id has neither
        // prefix and is found in the block's table.
        std::string text =
            link_id_text(p, "Значение с панели (**LinkID {lid}**) → в логику схемы.",
                         "Value from panel (**LinkID {lid}**) → to canvas logic.",
                         "Значение из логики схемы → на панель (**LinkID {lid}**).",
                         "Value from canvas logic → to panel (**LinkID {lid}**).", en);
        if (!text.empty()) return text;
    }
    // Looked up before the common table so that a block can give a common name its own meaning: tx
    // of HTTP_client is the request body or path, while tx of a block without such an entry is
    // data to transmit.
    if (const DescriptionPair* pair = find_block_pair(INCLUDE_PORT_DESCRIPTIONS, block_name, p)) {
        return pick(*pair, en);
    }
    // Not tied to include or network, so enable and connect are described for blocks of other
    // categories too, and also for a block whose own table leaves the port out.
    if (const DescriptionPair* pair = find_pair(COMMON_PORT_DESCRIPTIONS, p))
        return pick(*pair, en);
    // Only names that neither table knows get here. The fallback may come back empty as well, and
    // that is passed on as it is.
    if (category == "include") return include_port_fallback(p, block_name, en);
    if (category == "network") return network_port_fallback(p, en);
    return {};
}

// Follows the order of describe_port without the LinkID step. Unlike ports, each visible parameter
// of an include or network block gets some text, since both fallbacks here accept any name. Only
// the description is made here; the default value printed beside it comes from the template.
std::string describe_param(std::string_view key, std::string_view block_name,
                           std::string_view category, std::string_view language) {
    const bool en = language == "en";
    const std::string k = py::strip(key);
    // These are the keys that is_listed_param keeps out of the table, so change both together: a
    // key removed only there would get a row with a dash, and one removed only here would still
    // have no row. The empty test goes first because front() needs at least one character.
    if (k.empty() || k.front() == '_' || k == "note" || k == "gate_role" || k == "module_role") {
        return {};
    }
    // A custom block can give names such as port or time a meaning of its own, so the built-in
    // texts aren't used for it and its parameters show a dash.
    if (category == "custom") return {};
    // The block's own text goes first: time of debounce is explained as the time a signal must
    // hold, with its range, instead of by the common text about a delay or interval.
    if (const DescriptionPair* pair = find_block_pair(INCLUDE_PARAM_DESCRIPTIONS, block_name, k)) {
        return pick(*pair, en);
    }
    // Also serves blocks that have a table without this key: max_lev isn't among the entries of
    // dsp_level_v1 and takes its text from here.
    if (const DescriptionPair* pair = find_pair(COMMON_PARAM_DESCRIPTIONS, k))
        return pick(*pair, en);
    // Naming both the parameter and its block keeps the row readable when no table has an entry,
    // so a new parameter can be added to a template before its text is written.
    if (category == "include") {
        return fill(en ? "Parameter `{p}` of block `{block_name}`."
                       : "Параметр `{p}` блока `{block_name}`.",
                    {{"p", k}, {"block_name", block_name}});
    }
    // This text has {p} as its only placeholder, so one pair is enough and the block name isn't
    // shown.
    if (category == "network") {
        return fill(en ? "Connection parameter `{p}`." : "Параметр подключения `{p}`.", {{"p", k}});
    }
    // Reached by categories other than custom, include and network, once both tables have missed.
    return {};
}

}  // namespace orvs
