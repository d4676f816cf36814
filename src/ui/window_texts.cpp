/*
 * Turns a key and a language into the text the window shows, and fills named values into texts.
 * window_text looks a key up through index(), first in ROWS and then in the log catalogue, and
 * passes a text of ROWS through with_branding; a key found in neither is recorded and returned as
 * the text. fill_window_text is a separate, later step that knows no keys or languages, so a value
 * that spells a branding name is left as it is. The tables are only read here, while the list of
 * missed keys changes at run time and is guarded by a mutex.
 */
#include "ui/window_texts.hpp"

#include <mutex>
#include <unordered_map>

#include "branding.hpp"
#include "core/ui_log_i18n.hpp"

namespace orvs {
namespace {

// Texts built from the branding names name them as "{APP_DISPLAY_NAME}" and
// "{APP_DESKTOP_HEADER}"; the lookup fills them in, so no caller placeholder is touched.
constexpr WindowTextRow ROWS[] = {
    {"menu_file", "Файл", "File"},
    {"menu_run", "Выполнение", "Run"},
    {"menu_debug_keep_alive", "Удерживать Запуск после отработки графа",
     "Keep Play alive after graph finishes"},
    {"menu_view", "Вид", "View"},
    {"menu_language", "Язык", "Language"},
    {"menu_help", "Справка", "Help"},
    {"menu_help_page", "Справка", "Help"},
    {"menu_panels", "Панели", "Panels"},
    {"menu_new_project", "Новый проект", "New project"},
    {"menu_open", "Открыть...", "Open..."},
    {"menu_save", "Сохранить", "Save"},
    {"menu_save_as", "Сохранить как...", "Save as..."},
    {"menu_save_block", "Сохранить блок", "Save block"},
    {"menu_save_block_as", "Сохранить блок как...", "Save block as..."},
    {"menu_recent_submenu", "Недавние проекты", "Recent projects"},
    {"menu_home_full", "Главный экран", "Home screen"},
    {"menu_workspace_full", "Рабочая область", "Workspace"},
    {"menu_about", "О программе", "About"},
    {"toolbar_title", "Главная панель", "Main toolbar"},
    {"undo", "Отменить", "Undo"},
    {"redo", "Повторить", "Redo"},
    {"run", "Запуск", "Run"},
    {"stop", "Стоп", "Stop"},
    {"test", "Тест", "Test"},
    {"tip_new", "Новый проект", "New project"},
    {"tip_open", "Открыть проект", "Open project"},
    {"tip_save", "Сохранить проект", "Save project"},
    {"tip_save_as", "Сохранить как", "Save as"},
    {"tip_save_module", "Сохранить модуль (.morv)", "Save module (.morv)"},
    {"tip_save_block_as", "Сохранить блок как новый модуль (.morv)",
     "Save block as a new module (.morv)"},
    {"tip_undo", "Отменить", "Undo"},
    {"tip_redo", "Повторить", "Redo"},
    {"tip_run", "Запуск (F10)", "Run (F10)"},
    {"tip_stop", "Стоп", "Stop"},
    {"tip_test", "Тест на устройстве: сверка prog1.py и отладка по TCP (F11)",
     "Device test: verify prog1.py and TCP debug stream (F11)"},
    {"tip_annotate_rect", "Рамка-аннотация на холсте (текущий лист)",
     "Rectangle annotation on canvas (current sheet)"},
    {"tip_annotate_text", "Текст-аннотация на холсте (текущий лист)",
     "Text annotation on canvas (current sheet)"},
    {"panel_project", "Проводник проекта", "Project explorer"},
    {"panel_logs", "Логи и статус", "Logs and status"},
    {"panel_props", "Свойства и библиотека", "Properties and library"},
    {"dock_project", "Проводник проекта", "Project explorer"},
    {"dock_logs", "Логи и статус", "Logs and status"},
    {"dock_props", "Свойства и библиотека", "Properties and library"},
    {"lock_panels", "Заблокировать панели", "Lock panels"},
    {"unlock_panels", "Разблокировать панели", "Unlock panels"},
    {"reset_panel_layout", "Сбросить расположение панелей", "Reset panel layout"},
    {"log_panels_locked", "Панели заблокированы", "Panels locked"},
    {"log_panels_unlocked", "Панели разблокированы", "Panels unlocked"},
    {"log_layout_reset", "Расположение панелей сброшено", "Panel layout reset"},
    {"mode_home", "Режим: Главная", "Mode: Home"},
    {"mode_workspace", "Режим: Рабочая область", "Mode: Workspace"},
    {"mode_about", "Режим: О программе", "Mode: About"},
    {"selection_none", "Выбор: нет", "Selection: none"},
    {"start_btn_create", "Создать проект", "Create project"},
    {"start_btn_open", "Открыть проект", "Open project"},
    {"start_btn_about", "О программе", "About"},
    {"start_recent_title", "Недавние проекты", "Recent projects"},
    {"about_page_title", "О приложении {APP_DISPLAY_NAME}", "About {APP_DISPLAY_NAME}"},
    {"about_page_body",
     "{APP_DISPLAY_NAME} — настольная среда для визуального проектирования логики "
     "автоматизации.\nТекущий этап: рабочий каркас, холст, редактирование блоков и сохранение "
     "проектов.",
     "{APP_DISPLAY_NAME} is a desktop environment for visual automation logic design.\nCurrent "
     "stage: workspace shell, canvas, block editing, and project saving."},
    {"about_page_back", "Назад", "Back"},
    {"dlg_about_modal_title", "О программе {APP_DISPLAY_NAME}", "About {APP_DISPLAY_NAME}"},
    {"dlg_about_modal_header", "{APP_DESKTOP_HEADER}", "{APP_DESKTOP_HEADER}"},
    {"dlg_about_modal_body",
     "Визуальная среда для проектирования логики автоматизации,\nнастройки блоков и запуска "
     "сценариев.",
     "A visual environment for designing automation logic,\nconfiguring blocks, and running "
     "scenarios."},
    {"log_filter_menu", "Лог: показывать", "Log: show"},
    {"log_filter_menu_tooltip",
     "Показ строк по типам в этом окне. Галочки «лог» у входов/выходов в блоках не сбрасываются.",
     "Show or hide message types in this panel. Port log checkboxes in blocks are not cleared."},
    {"log_filter_clear_tip", "Очистить лог", "Clear log"},
    {"log_filter_clear_ctx", "Очистить", "Clear"},
    {"log_cat_user_ports", "Пользовательские (галочки лог в блоках)",
     "Custom (block log checkboxes)"},
    {"log_tip_user_ports",
     "Значения на выбранных входах и выходах блока (галочки лог). Только отображение в панели; "
     "порты в блоке не меняются.",
     "Values on ports marked with log checkboxes (inputs/outputs). Display only; does not change "
     "block settings."},
    {"log_cat_connection", "Логи подключения", "Connection logs"},
    {"log_tip_connection", "Логи блоков подключения (TCP, SSH, WebSocket и т.п.).",
     "Connection block logs (TCP, SSH, WebSocket, etc.)."},
    {"log_cat_block_code", "Логи из кода блоков (ctx.log)", "Block code logs (ctx.log)"},
    {"log_tip_block_code",
     "Только вызовы ctx.log(...) в пользовательском коде блока (не встроенные блоки).",
     "Only ctx.log(...) calls in the block's user code (not built-in blocks)."},
    {"log_cat_system", "Системные", "System"},
    {"log_tip_system", "Автосохранение, статус приложения и прочие системные сообщения.",
     "Autosave, app status, and other system messages."},
    {"log_placeholder", "Системные сообщения и состояние выполнения...",
     "System messages and runtime status..."},
    {"log_copy_ctx", "Копировать", "Copy"},
    {"log_copy_all_ctx", "Копировать всё", "Copy all"},
    {"ctx_copy", "Копировать", "Copy"},
    {"ctx_paste", "Вставить", "Paste"},
    {"ctx_lock_blocks", "Заблокировать блоки", "Lock blocks"},
    {"ctx_unlock_blocks", "Разблокировать блоки", "Unlock blocks"},
    {"ctx_comment_blocks", "Комментировать", "Comment out"},
    {"ctx_uncomment_blocks", "Раскомментировать", "Uncomment"},
    {"ctx_comment_link", "Комментировать связь", "Comment out link"},
    {"ctx_uncomment_link", "Раскомментировать связь", "Uncomment link"},
    {"ctx_comment_links", "Комментировать связи", "Comment out links"},
    {"ctx_uncomment_links", "Раскомментировать связи", "Uncomment links"},
    {"ctx_delete_blocks", "Удалить блок(и)", "Delete block(s)"},
    {"ctx_port_log", "Лог", "Log"},
    {"ctx_clear_all_link_logs", "Убрать все логи связей", "Clear all link logs"},
    {"ctx_enable_all_link_logs", "Добавить все логи связей", "Enable all link logs"},
    {"ctx_link_info", "Информация о связи", "Link information"},
    {"ctx_link_inject", "Отправить на вход по связи", "Send to link input"},
    {"ctx_delete_link", "Удалить связь", "Delete link"},
    {"ctx_delete_links", "Удалить связи", "Delete links"},
    {"ctx_link_blocks", "Связанные блоки", "Linked blocks"},
    {"ctx_add_to_library", "Добавить блок в библиотеку", "Add block to library"},
    {"ctx_update_from_library", "Обновить из библиотеки", "Update from library"},
    {"ctx_update_all_from_library", "Обновить все блоки из библиотеки",
     "Update all blocks from library"},
    {"ctx_link_status", "Связь: {summary}", "Link: {summary}"},
    {"busy_please_wait", "Подождите…", "Please wait…"},
    {"busy_switching_sheet", "Переключение листа…", "Switching sheet…"},
    {"busy_loading_project", "Загрузка проекта…", "Loading project…"},
    {"busy_loading_project_named", "Загрузка проекта: {name}…", "Loading project: {name}…"},
    {"busy_saving_project_named", "Сохранение проекта: {name}…", "Saving project: {name}…"},
    {"selection_link", "Выбор: связь ({n})", "Selection: link ({n})"},
    {"selection_links_many", "Выбор: связей {n}", "Selection: {n} links"},
    {"selection_blocks_many", "Выбор: блоков {n}", "Selection: {n} blocks"},
    {"selection_block", "Выбор: {title}", "Selection: {title}"},
    {"screen_home", "Главная", "Home"},
    {"screen_workspace", "Рабочая область", "Workspace"},
    {"screen_about", "О программе", "About"},
    {"untitled_filename", "bezymyannyj.lorv", "untitled.lorv"},
    {"untitled_project_name", "Безымянный", "Untitled"},
    {"status_project_blocks", "Проект: {name} | Блоков: {count}",
     "Project: {name} | Blocks: {count}"},
    {"status_annotate_rect", "Рамка: протяните мышью на свободном месте. Esc — выход.",
     "Rectangle: drag on empty canvas. Esc to exit."},
    {"status_annotate_text", "Текст: протяните мышью на свободном месте. Esc — выход.",
     "Text: drag on empty canvas. Esc to exit."},
    {"status_stopping", "Остановка выполнения...", "Stopping..."},
    {"status_done", "Выполнение завершено", "Execution finished"},
    {"status_debug_keepalive", "Граф отработал — отладка активна (Стоп)",
     "Graph finished — debug active (Stop)"},
    {"status_stopped", "Выполнение остановлено", "Execution stopped"},
    {"fd_open_title", "Открыть проект {APP_DISPLAY_NAME}", "Open {APP_DISPLAY_NAME} project"},
    {"fd_save_title", "Сохранить проект {APP_DISPLAY_NAME}", "Save {APP_DISPLAY_NAME} project"},
    {"fd_open_filter", "{APP_DISPLAY_NAME} (*.lorv);;Модуль (*.morv);;JSON (*.orvs.json *.json)",
     "{APP_DISPLAY_NAME} (*.lorv);;Module (*.morv);;JSON (*.orvs.json *.json)"},
    {"fd_filter", "{APP_DISPLAY_NAME} (*.lorv);;JSON (*.orvs.json *.json)",
     "{APP_DISPLAY_NAME} (*.lorv);;JSON (*.orvs.json *.json)"},
    {"recent_empty_placeholder", "(пусто)", "(empty)"},
    {"recent_empty_title", "Недавние проекты", "Recent projects"},
    {"recent_empty_text", "Список недавних проектов пуст.", "The recent projects list is empty."},
    {"recent_missing_title", "Недавние проекты", "Recent projects"},
    {"recent_missing_prefix", "Файл проекта не найден:\n", "Project file not found:\n"},
    {"dlg_open_error_title", "Ошибка открытия", "Open error"},
    {"dlg_open_error_prefix", "Не удалось открыть проект:\n", "Could not open project:\n"},
    {"dlg_project_already_open_title", "Проект", "Project"},
    {"dlg_project_already_open_text", "Проект уже открыт.", "This project is already open."},
    {"dlg_open_invalid_path_text",
     "Указан недопустимый путь к файлу (например, вместо пути попал текст скрипта).",
     "The file path is invalid (for example, script text was given instead of a path)."},
    {"dlg_module_load_error_prefix", "Не удалось прочитать модуль:\n", "Could not read module:\n"},
    {"dlg_save_error_title", "Ошибка сохранения", "Save error"},
    {"dlg_save_error_prefix", "Не удалось сохранить проект:\n", "Could not save project:\n"},
    {"dlg_save_path_is_folder", "это папка, а не файл проекта",
     "this is a folder, not a project file"},
    {"dlg_invalid_storage_path_text",
     "Указан недопустимый путь к файлу (например, вместо пути попал текст скрипта).",
     "The file path is invalid (for example, script text was given instead of a path)."},
    {"recent_invalid_entry_text", "Некорректная запись в списке недавних проектов.",
     "Invalid entry in the recent projects list."},
    {"dlg_close_project_title", "Закрыть проект", "Close project"},
    {"dlg_close_project_text", "В проекте «{name}» есть несохранённые изменения.",
     "Project «{name}» has unsaved changes."},
    {"exit_save", "Сохранить", "Save"},
    {"exit_discard", "Закрыть без сохранения", "Close without saving"},
    {"btn_ok", "Ок", "OK"},
    {"btn_cancel", "Отмена", "Cancel"},
    {"btn_yes", "Да", "Yes"},
    {"btn_no", "Нет", "No"},
    {"dlg_delete_sheet_title", "Удаление листа", "Delete sheet"},
    {"dlg_delete_sheet_text", "Удалить лист «{name}» и все его блоки?",
     "Delete sheet «{name}» and all its blocks?"},
    {"dlg_delete_sheet_last", "Нельзя удалить последний лист в проекте.",
     "Cannot delete the last sheet in the project."},
    {"dlg_save_block_title", "Сохранить блок", "Save block"},
    {"dlg_save_block_as_title", "Сохранить блок как", "Save block as"},
    {"dlg_save_block_workspace", "Откройте рабочую область проекта перед сохранением модуля.",
     "Open the project workspace before saving a module."},
    {"dlg_save_block_hint", "Текущий проект будет сохранён как модуль (.morv) в разделе Custom.",
     "The current project will be saved as a module (.morv) in Custom."},
    {"dlg_save_block_as_hint", "Сохранить копию текущей схемы как новый модуль (.morv) в Custom.",
     "Save a copy of the current schematic as a new module (.morv) in Custom."},
    {"dlg_save_block_oblib_taken", "Имя уже занято блоком .oblib в Custom. Задайте другое.",
     "This name is already used by a .oblib block in Custom. Choose another."},
    {"dlg_module_title", "Модуль", "Module"},
    {"dlg_module_save_question", "Сохранить изменения модуля «{lib}» в библиотеку Custom?",
     "Save changes to module «{lib}» in the Custom library?"},
    {"dlg_module_discard", "Не сохранять", "Discard"},
    {"dlg_module_file_not_found", "Файл не найден:", "File not found:"},
    {"exit_title", "Выход", "Quit"},
    {"exit_text", "Есть несохранённые изменения.", "There are unsaved changes."},
    {"exit_text_multi", "Есть несохранённые изменения в {n} проектах.",
     "There are unsaved changes in {n} projects."},
    {"dlg_locked_title", "Блокировка", "Locked"},
    {"dlg_locked_text", "Блок заблокирован. Сначала разблокируйте его.",
     "This block is locked. Unlock it first."},
    {"undo_port_log_toggle", "Лог входов и выходов", "Port inputs/outputs log"},
    {"undo_port_log_all_off", "Убрать все логи связей", "Clear all link logs"},
    {"undo_port_log_all_on", "Добавить все логи связей", "Enable all link logs"},
    {"undo_link_comment_on", "Комментировать связи", "Comment out links"},
    {"undo_link_comment_off", "Раскомментировать связи", "Uncomment links"},
    {"undo_block_comment_on", "Комментировать блоки", "Comment out blocks"},
    {"undo_block_comment_off", "Раскомментировать блоки", "Uncomment blocks"},
    {"dlg_runtime_error_title", "Ошибка выполнения", "Runtime error"},
    {"dlg_deploy_title", "Деплой", "Deploy"},
    {"dlg_deploy_workspace_text",
     "Откройте рабочую область проекта перед выгрузкой сценария на устройство.",
     "Open the project workspace before uploading the scenario to a device."},
    {"dlg_deploy_no_device_text",
     "Выберите строку устройства во вкладке «Устройства» (один щелчок по имени/IP/MAC).",
     "Select a device row on the Devices tab (single click on name/IP/MAC)."},
    {"dlg_deploy_no_ip_text", "У устройства не задан IP-адрес или запись недоступна.",
     "The device has no IP address or the row is unavailable."},
    {"dlg_deploy_failed_title", "Деплой на устройство", "Deploy to device"},
    {"dlg_device_test_title", "Тест устройства", "Device test"},
    {"dlg_device_test_workspace_text",
     "Откройте рабочую область проекта и выберите устройство в таблице справа.",
     "Open the project workspace and select a device in the table on the right."},
    {"dlg_device_test_no_ip_text", "У устройства не задан IP или запись недоступна.",
     "The device has no IP address or the row is unavailable."},
    {"dlg_host_key_title", "Ключ SSH устройства", "Device SSH host key"},
    {"dlg_host_key_text",
     "Устройство {host}:{port} предъявило ключ, которого ещё нет в списке известных узлов.\n"
     "Тип ключа: {key_type}\nОтпечаток SHA-256: {fingerprint}\n\n"
     "Доверять этому ключу и подключиться? Сверьте отпечаток с ключом устройства.",
     "The device {host}:{port} presented a key that is not in the known hosts yet.\n"
     "Key type: {key_type}\nSHA-256 fingerprint: {fingerprint}\n\n"
     "Trust this key and connect? Compare the fingerprint with the device's key."},
    {"log_host_key_question",
     "SSH: устройство {host}:{port} предъявило ключ {key_type} {fingerprint}, которого ещё нет в "
     "списке известных узлов; вопрос, доверять ли ему.",
     "SSH: the device {host}:{port} presents the key {key_type} {fingerprint}, not in the known "
     "hosts yet; asking whether to trust it."},
    {"log_host_key_declined",
     "SSH: ключ {host}:{port} не принят ({fingerprint}); пароль не отправлен.",
     "SSH: the key of {host}:{port} was not trusted ({fingerprint}); no password was sent."},
    {"log_host_key_accepted", "SSH: ключ {host}:{port} сохранён ({fingerprint}).",
     "SSH: key of {host}:{port} stored ({fingerprint})."},
    {"log_host_key_store_failed", "SSH: не удалось сохранить ключ устройства — {exc}",
     "SSH: could not store the device key — {exc}"},
    {"log_device_log_name_refused", "Лог-файлы на устройстве: имя «{name}» отклонено.",
     "Device log files: name «{name}» refused."},
    {"link_inject_not_running_title", "Выполнение не запущено", "Runtime not started"},
    {"link_inject_not_running_text",
     "Запустите локальный «Запуск» или «Тест устройства» (TCP-отладка с Linux), затем откройте "
     "окно отправки по связи (двойной щелчок или контекстное меню).",
     "Start local Run or Device test (TCP debug from Linux), then open the link inject window "
     "(double-click or context menu)."},
    {"link_inject_link_title", "Связь", "Link"},
    {"link_inject_target_missing", "Целевой блок связи не найден.", "Link target block not found."},
    {"link_inject_tcp_fail_title", "Отправка по TCP", "TCP send"},
    {"link_inject_tcp_fail_text",
     "Не удалось отправить команду (нет TCP-сессии отладки). Запустите «Тест устройства» и "
     "дождитесь сообщения о подключении.",
     "Could not send command (no debug TCP session). Start Device test and wait for the connected "
     "message."},
    {"link_inject_sent_status", "Отправлено на {block}.{port}{pulse}",
     "Sent to {block}.{port}{pulse}"},
    {"link_inject_sent_remote_status", "На устройство: {block}.{port}{pulse}",
     "To device: {block}.{port}{pulse}"},
    {"link_inject_pulse_note", " (импульс 1→0, {ms} мс)", " (pulse 1→0, {ms} ms)"},
    {"link_inject_window_title", "Отправка на вход — {block}.{port}",
     "Send to input — {block}.{port}"},
    {"link_inject_block", "Блок: {title}", "Block: {title}"},
    {"link_inject_port", "Вход: {target} ← выход «{source}»",
     "Input: {target} ← output «{source}»"},
    {"link_inject_hint", "Значение подставится как при реактивном вызове по этому входу.",
     "Value is applied as in a reactive call on this input."},
    {"link_inject_incoming", "Данные на проводе (выход источника / отправка по связи):",
     "Wire data (source output / send on link):"},
    {"link_inject_incoming_empty",
     "Пока пусто — нужен Запуск; для COM «rx» выберите исходящую связь от «rx»",
     "Empty — Run required; for COM «rx» pick an outgoing link from «rx»"},
    {"link_inject_format", "Формат отображения входящих данных:", "Incoming display format:"},
    {"link_inject_format_ascii", "ASCII", "ASCII"},
    {"link_inject_format_hex", "HEX (\\x0f\\x01\\x38)", "HEX (\\x0f\\x01\\x38)"},
    {"link_inject_format_tip",
     "ASCII — текст; HEX — последовательность байтов в виде \\xNN в нижнем регистре.",
     "ASCII — text; HEX — byte sequence as \\xNN in lowercase."},
    {"link_inject_send_section", "Отправить на вход:", "Send to input:"},
    {"link_inject_data", "Данные:", "Data:"},
    {"link_inject_value_placeholder", "Текст ASCII, true/false или \\xNN…",
     "ASCII text, true/false, or \\xNN…"},
    {"link_inject_value_tip",
     "Без \\xNN — строка как есть (123 → «123»). С \\xNN — байты (test\\x01).",
     "Without \\xNN — literal string (123 → «123»). With \\xNN — bytes (test\\x01)."},
    {"link_inject_pulse", "Импульс 1 → 0 (уровень 1, пауза, затем 0)",
     "Pulse 1 → 0 (level 1, pause, then 0)"},
    {"link_inject_pulse_duration", "Длительность импульса:", "Pulse duration:"},
    {"link_inject_ms_suffix", " мс", " ms"},
    {"link_inject_pulse_tip",
     "Сколько миллисекунд держать значение 1 на входе перед отправкой 0. Диапазон: 100…60000 мс. "
     "Только при включённом «Импульс 1 → 0».",
     "Milliseconds to hold 1 on the input before sending 0. Range: 100…60000 ms. Only when «Pulse "
     "1 → 0» is enabled."},
    {"link_inject_btn_press", "Нажать", "Press"},
    {"link_inject_press_tip", "Удерживайте: при нажатии отправляется 1, при отпускании — 0.",
     "Hold: sends 1 while pressed, 0 on release."},
    {"link_inject_btn_send", "Отправить", "Send"},
    {"link_inject_btn_close", "Закрыть", "Close"},
    {"link_inject_warn_title", "Значение", "Value"},
    {"link_inject_warn_empty", "Введите значение или включите импульс 1 → 0.",
     "Enter a value or enable pulse 1 → 0."},
    {"log_block_updated_from_library", "Обновлено блоков из библиотеки «{name}»: {count}.",
     "Updated {count} block(s) from library «{name}»."},
    {"log_all_blocks_updated_from_library", "Обновлено блоков из библиотеки: {count}.",
     "Updated {count} block(s) from library."},
    {"dlg_update_from_library_title", "Обновить из библиотеки", "Update from library"},
    {"dlg_update_from_library_fail", "Не удалось определить шаблон библиотеки для этого блока.",
     "Could not resolve a library template for this block."},
    {"dlg_update_all_from_library_fail",
     "На схеме нет блоков, которые можно обновить из библиотеки.",
     "No blocks on the canvas can be updated from the library."},
    {"dlg_library_title", "Библиотека", "Library"},
    {"dlg_library_entry_not_found", "Запись не найдена.", "Entry not found."},
    {"dlg_library_module_not_found", "Модуль «{name}» не найден.", "Module «{name}» not found."},
    {"dlg_library_delete_one",
     "Удалить из библиотеки Custom блок «{name}»? Экземпляры на сцене останутся, но перестанут "
     "синхронизироваться с библиотекой.",
     "Remove «{name}» from the custom library? Canvas instances will remain but will no longer "
     "sync with the library."},
    {"dlg_library_delete_many",
     "Удалить из библиотеки {count} блоков? Экземпляры на сцене останутся без привязки к шаблону.",
     "Remove {count} blocks from the custom library? Canvas instances will remain without a "
     "template link."},
    {"dlg_add_to_library_taken", "Блок с таким именем уже есть в Custom. Задайте другое имя.",
     "A custom library block with this name already exists. Choose another name."},
};

// Replaces each branding name in its own copy of the text, one name after the other, and leaves
// other braces alone, so "{name}" is still there for fill_window_text. With a value of four
// characters, "About {APP_DISPLAY_NAME}" has its name found at 6; the 18 characters are replaced
// and the search goes on at 10. A text without such a name comes back unchanged.
std::string with_branding(std::string text) {
    static const std::pair<std::string, std::string> names[] = {
        {"{APP_DISPLAY_NAME}", APP_DISPLAY_NAME},
        {"{APP_DESKTOP_HEADER}", APP_DESKTOP_HEADER},
    };
    for (const auto& [name, value] : names) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
            text.replace(at, name.size(), value);
            // The search resumes behind the inserted value, not at its start. A value that held
            // its own name in braces would otherwise be found and replaced again without end. With
            // an empty value the position stays put, which is right because the text behind the
            // name has moved up to it.
            at += value.size();
        }
    }
    return text;
}

// The keys are views into the tables, not copies, so the index is valid only while the keys of
// ROWS and of the catalogue stay where they are. Nothing may add to or reorder the catalogue after
// the first lookup: a moved key would leave a dangling view, and a moved row would make its stored
// position name another text.
struct Index {
    std::unordered_map<std::string_view, const WindowTextRow*> own;
    // A position rather than a text, because the catalogue is two separate tables, one for each
    // language. It is taken from LOG_RU and used for LOG_EN too, so both must hold the same keys
    // in the same order.
    std::unordered_map<std::string_view, std::size_t> catalogue;
};

// Built by the first lookup and shared by the later ones. The language guarantees that a local
// static is initialised once even when threads meet here, and nothing changes the maps afterwards,
// so lookups read them without a lock. A row added to ROWS is picked up with no further
// registration.
const Index& index() {
    static const Index built = [] {
        Index result;
        // emplace keeps an entry that is already there, so of two rows with the same key
        // window_text finds the earlier one. window_text_table would still list both, as it walks
        // the rows instead of the index.
        for (const WindowTextRow& row : ROWS) result.own.emplace(row.key, &row);
        const LogTable& catalogue = ui_log_i18n::LOG_RU;
        for (std::size_t i = 0; i < catalogue.size(); ++i) {
            result.catalogue.emplace(catalogue[i].first, i);
        }
        return result;
    }();
    return built;
}

// An exact, case-sensitive comparison: "en" is English, while "EN" and "en-US" select Russian.
// window_text and window_text_table both decide through it, so they agree on the language for any
// code.
bool is_english(std::string_view language) { return language == "en"; }

// Guards g_missed; record_miss, missed_window_text_keys and clear_missed_window_text_keys hold it
// for their whole body. It is not recursive, so none of the three may call another.
std::mutex g_missed_mutex;
// The keys no table had, each once, in the order of their first miss since the last clear.
std::vector<std::string> g_missed;

// Runs for each failed lookup, so asking again for the same unknown key must not make the list
// grow: the key is compared with those already held and added only when new. It is stored as a
// string of its own, because the text behind the view may be gone after the call.
void record_miss(std::string_view key) {
    // One lock covers the scan and the insertion; released in between, two threads could both find
    // a key absent and add it twice.
    std::lock_guard lock(g_missed_mutex);
    for (const std::string& missed : g_missed) {
        if (missed == key) return;
    }
    g_missed.emplace_back(key);
}

}  // namespace

// The rows as written, with both languages and the branding names still in braces; a caller that
// wants the shown texts uses window_text or window_text_table. The span refers to ROWS itself,
// which lives as long as the program, so it may be kept without copying.
std::span<const WindowTextRow> window_text_rows() { return ROWS; }

// Lists the texts of one language as pairs of key and text, in table order: first the rows of
// ROWS, then the whole catalogue. Keys are not compared, so one held by both tables appears twice.
// window_text would give the text from ROWS, which is the earlier pair here; a reader who fills a
// map must therefore keep the first pair of a key rather than overwrite it. The strings are
// copies, and the call records no misses.
std::vector<std::pair<std::string, std::string>> window_text_table(std::string_view language) {
    const bool english = is_english(language);
    std::vector<std::pair<std::string, std::string>> table;
    for (const WindowTextRow& row : ROWS) {
        table.emplace_back(row.key, with_branding(english ? row.en : row.ru));
    }
    const LogTable& catalogue = english ? ui_log_i18n::LOG_EN : ui_log_i18n::LOG_RU;
    // Catalogue texts are taken over as they are: with_branding is for ROWS alone, here and in
    // window_text, so a branding name put into the catalogue would not be filled.
    table.insert(table.end(), catalogue.begin(), catalogue.end());
    return table;
}

// Searches the two tables in turn and returns at the first hit; named placeholders stay in the
// text for the caller to fill. For "status_done" and "en" the index gives the row of ROWS and the
// result is "Execution finished"; any code other than "en" gives its Russian text. The result does
// not tell a miss from a hit: an unknown key comes back as its own text and is only noted in the
// list of missed keys.
QString window_text(std::string_view language, std::string_view key) {
    const bool english = is_english(language);
    const Index& found = index();
    // ROWS is asked first, so a key that both tables hold takes its text from here and the
    // catalogue's entry stays hidden. with_branding works on a fresh string made from the row, not
    // on the table.
    if (const auto own = found.own.find(key); own != found.own.end()) {
        return QString::fromStdString(with_branding(english ? own->second->en : own->second->ru));
    }
    if (const auto row = found.catalogue.find(key); row != found.catalogue.end()) {
        // The position comes from LOG_RU whichever table is read here, so a key added to one table
        // belongs at the same place in the other. One extra row in LOG_RU alone would give the
        // keys behind it the English text of the key that follows them.
        const LogTable& catalogue = english ? ui_log_i18n::LOG_EN : ui_log_i18n::LOG_RU;
        return QString::fromStdString(catalogue[row->second].second);
    }
    record_miss(key);
    // The length is passed because a string_view need not end in a null character; reading up to
    // one could run past the key.
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

// Builds the result in one pass from left to right: at is the first character not yet handled, and
// each round copies up to the next brace and then adds either the value or the brace. Values are
// not searched again, so one with braces stays as typed: "Project: {name} | Blocks: {count}" with
// name "{count}" and count 3 becomes "Project: {count} | Blocks: 3". Replacing name first and
// count after it would put 3 in both places. A name without a value stays visible in braces, and
// values that no placeholder names are ignored.
QString fill_window_text(const QString& text, const QVariantMap& values) {
    // The loop would give the same text, since without values each brace is copied back; this
    // returns it without the work.
    if (values.isEmpty()) return text;
    QString filled;
    filled.reserve(text.size());
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype open = text.indexOf(QLatin1Char('{'), at);
        // A missing opening brace is turned into a missing closing one, so the single test that
        // follows ends the loop in both cases. The search starts behind the opening brace, which
        // lets a stray "}" earlier in the text pass as plain text.
        const qsizetype close = open < 0 ? -1 : text.indexOf(QLatin1Char('}'), open + 1);
        if (close < 0) break;
        // In "Blocks: {count}" the braces are at 8 and 14, so the name is the 5 characters from 9
        // on. It is matched as it stands, without trimming and with its case: "{ count }" and
        // "{Count}" do not find a value named count.
        const QString name = text.mid(open + 1, close - open - 1);
        const auto value = values.constFind(name);
        filled += QStringView(text).mid(at, open - at);
        // The first closing brace may belong to a later placeholder, so a name with an opening
        // brace in it is not accepted, even if the map has such a key. "{a {n}" with n as 2 shows
        // it: the first name read is "a {n", so the brace at 0 is kept and the search goes on at
        // 1; the next brace is at 3, the name is n, and the result is "{a 2".
        if (value != values.cend() && name.indexOf(QLatin1Char('{')) < 0) {
            // toString gives an integer its decimal digits, and an empty text for a type it cannot
            // convert, in which case the placeholder vanishes.
            filled += value->toString();
            at = close + 1;
        } else {
            // Not a placeholder with a value: keep the brace and look again after it.
            filled += QLatin1Char('{');
            // Moves past the opening brace only, not past the closing one, so that a placeholder
            // in between is still found. The step of one also keeps the loop from meeting the same
            // brace again.
            at = open + 1;
        }
    }
    // Adds what the loop left: the tail behind the last brace handled, including an opening brace
    // that is never closed. It is empty when the text ended with a filled placeholder.
    filled += QStringView(text).mid(at);
    return filled;
}

// Returns a copy made while the lock is held, so the caller can go through it while other threads
// go on recording misses. It is a snapshot: later misses do not show in it, and reading it does
// not empty the list.
std::vector<std::string> missed_window_text_keys() {
    std::lock_guard lock(g_missed_mutex);
    return g_missed;
}

// Starts a new collection: a key noted before is recorded again at its next miss, because
// record_miss compares only with what the list holds. The list is shared by all threads, so this
// drops their misses too.
void clear_missed_window_text_keys() {
    std::lock_guard lock(g_missed_mutex);
    g_missed.clear();
}

}  // namespace orvs
