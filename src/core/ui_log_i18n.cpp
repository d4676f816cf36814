#include "core/ui_log_i18n.hpp"

#include "core/runtime_log_i18n.hpp"

namespace orvs::ui_log_i18n {

namespace {

struct Row {
    const char* key;
    const char* ru;
    const char* en;
};

// The one home of the catalogue's texts, in table order.
const Row ROWS[] = {
    // Project path and deploy
    {"log_invalid_file_path_reset",
     "Путь к файлу проекта был недопустим (например, вместо пути попал текст скрипта) и сброшен. "
     "Сохраните проект через «Сохранить как…».",
     "The project file path was invalid (for example, script text was stored instead of a path) "
     "and was cleared. Save the project via Save as…."},
    {"log_deploy_save_local_failed", "Деплой: не удалось сохранить проект локально — {exc}",
     "Deploy: could not save the project locally — {exc}"},
    {"log_deploy_busy", "Деплой: уже выполняется другая выгрузка.",
     "Deploy: another upload is already in progress."},
    {"log_deploy_preparing", "Деплой: подготовка…", "Deploy: preparing…"},
    {"log_deploy_validate_prepare", "Деплой: проверка и подготовка проекта…",
     "Deploy: validating and preparing the project…"},
    {"log_deploy_modules_summary",
     "Деплой: модулей {modules}, блоков на схеме {canvas}, в prog1 после развёртывания {deploy}.",
     "Deploy: {modules} module(s), {canvas} block(s) on canvas, {deploy} in prog1 after "
     "expansion."},
    {"log_deploy_build_prog1", "Деплой: сборка prog1.py…", "Deploy: building prog1.py…"},
    // Project and log files on the device
    {"log_device_project_read_failed", "Проект на устройстве: не удалось прочитать — {message}",
     "Device project: read failed — {message}"},
    {"log_device_logs_list_failed", "Логи устройства: не удалось получить список — {message}",
     "Device logs: listing failed — {message}"},
    {"log_device_log_saved", "Лог устройства сохранён: {path}", "Device log saved: {path}"},
    // Project removal on the device
    {"log_remove_project_ssh_busy", "Удаление проекта: команда уже выполняется.",
     "Remove project: command is already running."},
    {"log_remove_project_ssh", "Удаление проекта: SSH {host}:{port}…",
     "Remove project: SSH {host}:{port}…"},
    {"log_remove_project_done", "Удаление проекта: проект удалён с устройства по SSH.",
     "Remove project: project removed from the device over SSH."},
    {"log_remove_project_failed", "Удаление проекта (SSH): сбой — {message}",
     "Remove project (SSH): failed — {message}"},
    // Device network settings
    {"log_network_write_busy", "Сеть: запись уже выполняется.",
     "Network: a write is already in progress."},
    {"log_network_read_busy", "Сеть: чтение уже выполняется.",
     "Network: a read is already in progress."},
    {"log_network_read_params", "Сеть: чтение параметров с {host}:{port}…",
     "Network: reading settings from {host}:{port}…"},
    {"log_network_writing", "Сеть: запись interfaces{resolv_extra} на {host}:{port}{time_extra}…",
     "Network: writing interfaces{resolv_extra} to {host}:{port}{time_extra}…"},
    {"log_network_resolv_extra", " и resolv.conf", " and resolv.conf"},
    {"log_network_time_extra", " и дата/время", " and date/time"},
    {"log_network_skip_finish", "Сеть: изменений нет, запись пропущена.",
     "Network: nothing changed, write skipped."},
    {"log_network_written", "Сеть: /etc/network/interfaces{resolv_extra} записаны по SSH.",
     "Network: /etc/network/interfaces{resolv_extra} written over SSH."},
    {"log_network_post_ssh_error", "Сеть: ошибка после записи по SSH — {exc}",
     "Network: error after the SSH write — {exc}"},
    {"log_network_ssh_failed", "Сеть (SSH): сбой — {message}", "Network (SSH): failed — {message}"},
    // The program service on the device
    {"log_program_cmd_busy", "{label}: команда уже выполняется.",
     "{label}: command is already running."},
    {"log_program_ssh", "Программа на устройстве: SSH {host}:{port}, {action}…",
     "Device program: SSH {host}:{port}, {action}…"},
    {"log_program_restart_done", "Перезапуск программы: {service} stop/start выполнены по SSH.",
     "Restart program: {service} stop/start completed over SSH."},
    {"log_program_stop_done",
     "Остановка программы: «sudo systemctl stop {service}» выполнена по SSH.",
     "Stop program: «sudo systemctl stop {service}» completed over SSH."},
    {"log_program_ssh_failed", "{title} (SSH): сбой — {message}",
     "{title} (SSH): failed — {message}"},
    {"log_program_action_restart", "перезапуск {service}", "restart {service}"},
    {"log_program_action_stop", "остановка {service}", "stop {service}"},
    {"log_program_label_restart", "Перезапуск программы", "Restart program"},
    {"log_program_label_stop", "Остановка программы", "Stop program"},
    // Device reboot
    {"log_reboot_busy", "Перезагрузка: команда уже выполняется.",
     "Reboot: command is already running."},
    {"log_reboot_ssh", "Перезагрузка: SSH {host}:{port}…", "Reboot: SSH {host}:{port}…"},
    {"log_reboot_sent", "Перезагрузка: команда «sudo reboot» отправлена по SSH.",
     "Reboot: «sudo reboot» sent over SSH."},
    {"log_reboot_failed", "Перезагрузка (SSH): сбой — {message}",
     "Reboot (SSH): failed — {message}"},
    // Library and module saving
    {"log_block_added_from_library", "Добавлен блок из библиотеки: {block_type}",
     "Block added from library: {block_type}"},
    {"log_library_template_updated",
     "Шаблон библиотеки «{name}» обновлён; синхронизированы привязанные блоки на сцене.",
     "Library template «{name}» updated; synced linked blocks on canvas."},
    {"log_library_custom_removed", "Удалено из Custom: {names}", "Removed from Custom: {names}"},
    {"log_block_added_to_custom", "Блок «{name}» добавлен в Custom.",
     "Block «{name}» added to Custom."},
    {"log_module_inner_saved", "Внутренняя схема модуля сохранена в экземпляр.",
     "Module inner schematic saved to the instance."},
    {"log_module_overwritten", "Модуль «{name}» перезаписан в Custom ({filename}).",
     "Module «{name}» overwritten in Custom ({filename})."},
    {"log_module_saved", "Модуль «{name}» сохранён в Custom ({filename}).",
     "Module «{name}» saved to Custom ({filename})."},
    {"log_module_saved_as_new", "Модуль сохранён как новый «{name}» в Custom ({filename}).",
     "Module saved as new «{name}» to Custom ({filename})."},
    // Deleting, copying, pasting and editing on the canvas
    {"log_annotations_deleted", "Удалено аннотаций: {count}", "Annotations deleted: {count}"},
    {"log_some_blocks_protected", "Некоторые блоки защищены и не были удалены",
     "Some blocks are protected and were not deleted"},
    {"log_copy_select_blocks", "Выделите блоки для копирования", "Select blocks to copy"},
    {"log_copy_blocks_not_found", "Выделенные блоки не найдены в проекте",
     "Selected blocks were not found in the project"},
    {"log_copied", "Скопировано блоков: {nodes}, связей: {links}",
     "Copied blocks: {nodes}, links: {links}"},
    {"log_clipboard_empty", "Буфер обмена пуст", "Clipboard is empty"},
    {"log_pasted", "Вставлено блоков: {blocks}, связей: {links}",
     "Pasted blocks: {blocks}, links: {links}"},
    {"log_block_locked_no_edit", "Блок защищён от изменений", "The block is locked against edits"},
    {"log_properties_updated", "Свойства обновлены: {title}", "Properties updated: {title}"},
    // Opening modules for editing
    {"log_module_opened_edit", "Открыт модуль «{name}» для редактирования (.morv).",
     "Opened module «{name}» for editing (.morv)."},
    {"log_module_opened_from", "Открыт модуль «{name}» из {path}",
     "Opened module «{name}» from {path}"},
    {"log_module_inner_opened",
     "Открыта внутренняя схема модуля «{title}» (только этот экземпляр).",
     "Opened inner schematic of module «{title}» (this instance only)."},
    {"log_module_saved_custom_hint",
     "Модуль «{name}»: сохраните его в Custom, чтобы использовать в других проектах.",
     "Module «{name}»: save it to Custom to use it in other projects."},
    // Blocks and links: lock, comment and port-log state
    {"log_block_changed", "Блок изменён: {title}", "Block changed: {title}"},
    {"log_link_not_found", "Связь не найдена: {link_id}", "Link not found: {link_id}"},
    {"log_links_deleted", "Удалено связей: {count}", "Links deleted: {count}"},
    {"log_links_created", "Создано связей: {count}", "Links created: {count}"},
    {"log_link_already_exists", "Такая связь уже существует", "This link already exists"},
    {"log_link_internal_out_to_in_only", "Внутри блока допустимо только: выход (out) → вход (in)",
     "Inside a block only out → in connections are allowed"},
    {"log_link_incompatible_types", "Несовместимые типы: {source_type} -> {target_type}",
     "Incompatible types: {source_type} -> {target_type}"},
    {"log_no_blocks_for_lock", "Нет выделенных блоков для блокировки", "No blocks selected to lock"},
    {"log_lock_changed", "Блокировка изменена у блоков: {count}",
     "Lock changed for {count} block(s)"},
    {"log_lock_unchanged", "Состояние блокировки не изменилось", "Lock state unchanged"},
    {"log_no_blocks_for_comment", "Нет выделенных блоков для комментирования",
     "No blocks selected to comment out"},
    {"log_no_selection_for_comment", "Ничего не выделено для комментирования",
     "Nothing selected to comment out"},
    {"log_comment_changed", "Комментирование изменено у блоков: {count}",
     "Comment state changed for {count} block(s)"},
    {"log_comment_unchanged", "Состояние комментирования не изменилось", "Comment state unchanged"},
    {"log_no_links_for_comment", "Нет выделенных связей для комментирования",
     "No links selected to comment out"},
    {"log_link_comment_changed", "Комментирование изменено у связей: {count}",
     "Comment state changed for {count} link(s)"},
    {"log_link_comment_unchanged", "Состояние комментирования связей не изменилось",
     "Link comment state unchanged"},
    {"log_link_logs_enabled", "Логи портов включены у связей: {count}",
     "Port logs enabled for {count} link(s)"},
    {"log_link_logs_disabled", "Логи портов выключены у связей: {count}",
     "Port logs disabled for {count} link(s)"},
    // Player script, local run and device test
    {"log_script_generated", "Скрипт плеера создан: блоков {count}",
     "Player script generated: {count} block(s)"},
    {"log_device_test_active", "Тест устройства уже выполняется.", "Device test is already running."},
    {"log_stop_local_first", "Сначала остановите локальный запуск (Stop).",
     "Stop the local run first (Stop)."},
    {"log_device_test_tcp_connected", "Тест устройства: TCP подключён.",
     "Device test: TCP connected."},
    {"log_device_test_preparing_graph", "Тест устройства: подготовка графа…",
     "Device test: preparing graph…"},
    {"log_device_test_checking", "Тест устройства: проверка {host}…",
     "Device test: checking {host}…"},
    {"log_device_test_disconnecting", "Тест устройства: отключение…",
     "Device test: disconnecting…"},
    {"log_runtime_not_started", "Выполнение не запущено.", "Runtime is not running."},
    {"log_device_test_prefix", "Тест устройства: {message}", "Device test: {message}"},
    {"log_device_test_session_done", "Тест устройства: сеанс завершён.",
     "Device test: session finished."},
    {"log_runtime_already_running", "Выполнение уже запущено.", "Runtime is already running."},
    {"log_stop_device_test_first", "Сначала остановите тест устройства.",
     "Stop the device test first."},
    {"log_preparing_graph", "Подготовка графа…", "Preparing graph…"},
    {"log_validation_errors", "Валидация: ошибок {count}", "Validation: {count} error(s)"},
    {"log_deploy_validation_errors", "Деплой: ошибок валидации {count}",
     "Deploy: {count} validation error(s)"},
    {"log_runtime_stopped_by_user", "Выполнение остановлено пользователем",
     "Runtime stopped by user"},
    {"log_runtime_error", "Ошибка выполнения: {message}", "Runtime error: {message}"},
    {"log_link_inject_failed", "Ручная отправка по связи: {exc}", "Manual link inject: {exc}"},
    // New and already open projects
    {"log_new_project_created", "Создан новый проект", "New project created"},
    {"log_project_already_open", "Проект уже открыт: {path}", "Project is already open: {path}"},
    {"log_project_same_filename_open", "Проект с тем же именем файла уже открыт: {path}",
     "Project with the same file name is already open: {path}"},
    // The library embedded in a project file
    {"log_bundle_imported_embedded", "Импортирована вложенная библиотека из архива: {items}",
     "Imported embedded library from archive: {items}"},
    {"log_bundle_replaced_archive", "Заменено версией из архива: {items}",
     "Replaced with archive version: {items}"},
    {"log_bundle_kept_local", "Оставлена локальная версия: {items}",
     "Kept local library version: {items}"},
    {"log_bundle_sync_error", "Ошибка синхронизации вложенной библиотеки: {err}",
     "Embedded library sync error: {err}"},
    {"log_bundle_imported_project", "Импортирована библиотека из проекта: {items}",
     "Imported library from project: {items}"},
    {"log_bundle_replaced_project", "Заменено версией из проекта: {items}",
     "Replaced with project version: {items}"},
    {"log_embedded_library_matches",
     "Вложенная библиотека совпадает с локальным Custom ({count} записей).",
     "Embedded library matches local Custom ({count} item(s))."},
    // Open, save and autosave
    {"log_project_opened", "Открыт проект: {path}", "Project opened: {path}"},
    {"log_project_saved", "Проект сохранён: {path}", "Project saved: {path}"},
    {"log_autosave_error", "Ошибка автосохранения: {exc}", "Autosave error: {exc}"},
    // LAN discovery and reachability
    {"log_discovery_udp_start", "UDP: поиск устройств…", "UDP: searching for devices…"},
    {"log_discovery_tcp_no_ipv4", "TCP: нет адресов IPv4 для проверки.",
     "TCP: no IPv4 addresses to probe."},
    {"log_discovery_tcp_probing", "TCP: проверка подключения к {count} адрес(ам) на порту {port}…",
     "TCP: connecting to {count} address(es) on port {port}…"},
    {"log_discovery_tcp_done", "TCP: ответили {ok} из {total}.", "TCP: {ok} of {total} responded."},
    {"log_discovery_udp_bind_failed", "UDP: не удалось открыть сокет — {err}",
     "UDP: could not open the socket — {err}"},
    {"log_discovery_udp_broadcast_failed", "UDP: не удалось отправить broadcast — {err}",
     "UDP: broadcast failed — {err}"},
    {"log_discovery_udp_sent",
     "UDP отправка broadcast 255.255.255.255:{port} ({written} байт), локальный UDP-порт "
     "{local_port}: {payload}",
     "UDP broadcast to 255.255.255.255:{port} ({written} bytes), local UDP port {local_port}: "
     "{payload}"},
    {"log_discovery_udp_done", "UDP: найдено устройств: {count}", "UDP: {count} device(s) found"},
    {"log_discovery_udp_error", "UDP: ошибка — {msg}", "UDP: error — {msg}"},
    {"log_discovery_icmp_no_ipv4", "ICMP: нет адресов IPv4 для проверки.",
     "ICMP: no IPv4 addresses to probe."},
    {"log_discovery_icmp_ping_missing", "ICMP: команда ping не найдена.",
     "ICMP: ping command not found."},
    {"log_discovery_icmp_probing", "ICMP: проверка {count} адрес(ов)…",
     "ICMP: pinging {count} address(es)…"},
    {"log_discovery_icmp_done", "ICMP: ответили {ok} из {total}.",
     "ICMP: {ok} of {total} responded."},
    // The device-test worker
    {"log_remote_test_install_ssh_library",
     "Тест устройства: нет библиотеки SSH-клиента, установите libssh (sudo apt-get install "
     "libssh-4) — {exc}",
     "Device test: the SSH client library is missing, install libssh (sudo apt-get install "
     "libssh-4) — {exc}"},
    {"log_remote_test_block_count_log", "Тест устройства: блоков в проекте {local}, на устройстве "
                                        "{remote}.",
     "Device test: {local} block(s) in the project, {remote} on the device."},
    {"log_remote_test_block_count_fail",
     "Проект не совпадает с устройством: блоков {local} и {remote}. Повторите заливку после "
     "последних изменений.",
     "Project does not match the device: {local} vs {remote} blocks. Re-deploy after your latest "
     "changes."},
    {"log_remote_test_block_names_log", "Тест устройства: сравнение имён блоков…",
     "Device test: comparing block names…"},
    {"log_remote_test_block_names_fail",
     "Имена блоков в проекте и на устройстве не совпадают. Повторите заливку после последних "
     "изменений.",
     "Block names in the project and on the device differ. Re-deploy after your latest changes."},
    {"log_remote_test_blocks_match", "Тест устройства: проект совпадает с устройством, блоков "
                                     "{count}.",
     "Device test: project matches the device, {count} block(s)."},
    {"log_remote_test_tcp_connecting", "TCP отладка: подключение к {host}:{port}…",
     "TCP debug: connecting to {host}:{port}…"},
    {"log_remote_test_tcp_connect_hint",
     "TCP отладка: не удалось подключиться к {host}:{port}. На Linux: sudo systemctl status "
     "orv_prog1.service; sudo journalctl -u orv_prog1.service -n 50; ss -tlnp | grep {port}",
     "TCP debug: could not connect to {host}:{port}. On Linux: sudo systemctl status "
     "orv_prog1.service; sudo journalctl -u orv_prog1.service -n 50; ss -tlnp | grep {port}"},
    {"log_remote_test_tcp_connect_fail",
     "TCP порт {port} недоступен на {host}. Проверьте, что сервис orv_prog1.service запущен и "
     "слушает порт.",
     "TCP port {port} is unavailable on {host}. Check that orv_prog1.service is running and "
     "listening."},
    {"log_remote_test_tcp_closed", "TCP отладка: соединение закрыто.",
     "TCP debug: connection closed."},
    {"log_remote_test_tcp_pong", "TCP отладка: получен ответ pong.", "TCP debug: pong received."},
    {"log_remote_test_server_connection_error", "TCP отладка: ошибка соединения с сервером.",
     "TCP debug: server connection error."},
    {"log_remote_test_ssh_denied",
     "Тест устройства: SSH отказал в доступе (проверьте имя пользователя и пароль).",
     "Device test: SSH access denied (check the user name and password)."},
    {"log_remote_test_prog1_missing",
     "На устройстве не найден prog1.py. Выполните выгрузку проекта и перезапуск сервиса.",
     "prog1.py not found on the device. Deploy the project and restart the service."},
    // The SSH device workers
    {"log_ssh_install_ssh_library",
     "SSH: нет библиотеки SSH-клиента. Установите её: sudo apt-get install libssh-4",
     "SSH: the SSH client library is missing. Install it: sudo apt-get install libssh-4"},
    {"log_ssh_exec", "SSH: выполнение «{cmd}»…", "SSH: running «{cmd}»…"},
    {"log_ssh_connect", "SSH: подключение к {host}:{port} как {user}…",
     "SSH: connecting to {host}:{port} as {user}…"},
    {"log_ssh_session_ok", "SSH: сеанс установлен.", "SSH: session established."},
    {"log_sftp_write", "SFTP: запись {path} ({size} байт)…", "SFTP: writing {path} ({size} bytes)…"},
    {"log_ssh_file_installed", "SSH: файл установлен: {path}", "SSH: file installed: {path}"},
    {"log_ssh_temp_removed", "SSH: временный файл удалён.", "SSH: temporary file removed."},
    {"log_ssh_resolv_temp_removed", "SSH: временный resolv.conf удалён.",
     "SSH: temporary resolv.conf removed."},
    {"log_ssh_sync_ok", "SSH: sync выполнен.", "SSH: sync done."},
    {"log_ssh_reboot_scheduled",
     "Устройство: запланирована перезагрузка через ~5 с для применения сети…",
     "Device: reboot scheduled in ~5 s to apply network settings…"},
    {"log_ssh_reboot_deferred", "Устройство: перезагрузка отложена (код {code}).",
     "Device: reboot deferred (code {code})."},
    {"log_ssh_reboot_send_error", "Устройство: не удалось отправить перезагрузку — {exc}",
     "Device: could not send the reboot — {exc}"},
    {"log_ssh_network_done", "Сеть: настройки записаны на устройство.",
     "Network: settings written to the device."},
    {"log_ssh_network_exception", "Сеть: ошибка — {exc}", "Network: error — {exc}"},
    {"log_ssh_connect_remove", "SSH: подключение к {host}:{port} для удаления проекта…",
     "SSH: connecting to {host}:{port} to remove the project…"},
    {"log_ssh_remove_exception", "Удаление проекта: ошибка — {exc}",
     "Remove project: error — {exc}"},
    {"log_ssh_connect_program", "SSH: подключение к {host}:{port} для {action} {service}…",
     "SSH: connecting to {host}:{port} to {action} {service}…"},
    {"log_ssh_program_action_restart", "перезапуск", "restart"},
    {"log_ssh_program_action_stop", "остановка", "stop"},
    {"log_ssh_program_fail", "{label} (SSH): {exc}", "{label} (SSH): {exc}"},
    {"log_ssh_program_label_restart", "Перезапуск программы", "Restart program"},
    {"log_ssh_program_label_stop", "Остановка программы", "Stop program"},
    {"log_ssh_connect_reboot", "SSH: подключение к {host}:{port} для перезагрузки…",
     "SSH: connecting to {host}:{port} to reboot…"},
    {"log_ssh_run_reboot", "SSH: выполнение перезагрузки…", "SSH: running the reboot…"},
    {"log_ssh_reboot_disconnect",
     "SSH: обрыв при/после reboot (часто норма при успешном старте перезагрузки): {exc}",
     "SSH: disconnect during/after reboot (often normal on successful reboot start): {exc}"},
    {"log_ssh_reboot_fail", "SSH: сбой перезагрузки — {exc}", "SSH: reboot failed — {exc}"},
};

LogTable table_of(const char* Row::*text) {
    LogTable table;
    for (const Row& row : ROWS) table.emplace_back(row.key, row.*text);
    return table;
}

}  // namespace

const LogTable LOG_RU = table_of(&Row::ru);
const LogTable LOG_EN = table_of(&Row::en);

const LogCatalogue& catalogue() {
    static const LogCatalogue instance(LOG_RU, LOG_EN,
                                       {"details", "hint", "resolv_extra", "time_extra"});
    return instance;
}

std::string log_text(std::string_view language, std::string_view key, const LogValues& values) {
    return catalogue().log_text(language, key, values);
}

std::string translate_ui_log(std::string_view language, std::string_view message) {
    return catalogue().translate(language, message);
}

}  // namespace orvs::ui_log_i18n

namespace orvs {

std::string translate_log_line(std::string_view language, std::string_view message) {
    return runtime_log_i18n::translate_runtime_log(
        language, ui_log_i18n::translate_ui_log(language, message));
}

}  // namespace orvs
