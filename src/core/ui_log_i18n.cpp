/*
 * Keeps the interface's log texts in Russian and English, builds a line from a key and values, and
 * turns finished lines into English. A single table of rows feeds two per-language tables at
 * program start, and these feed one catalogue built on first use. Code that knows its key goes
 * through log_text; code that has just a finished line goes through translate_ui_log, or through
 * translate_log_line, which adds the runtime log's own translation as a second stage. Because both
 * languages come from the same rows, a text is added or changed in one place.
 */
#include "core/ui_log_i18n.hpp"

#include "core/runtime_log_i18n.hpp"

namespace orvs::ui_log_i18n {

namespace {

// One message in both languages. Every row needs all three strings: an entry with two still
// compiles as an aggregate, but leaves en null, and table_of would pass that null on. Adjacent
// string literals join into one, so in the long rows it is the comma, not the line break, that
// ends the Russian text and begins the English one. In log_discovery_udp_sent, for example, the
// first three literals after the key form the Russian text and the last two the English.
struct Row {
    // The name callers pass to log_text, written there as a plain literal: the embedded engine
    // host asks for "log_link_inject_failed", for instance. The compiler does not tie the two
    // together, so a renamed key has to be changed at its callers as well. Nothing here checks for
    // duplicates; a repeated key would simply put two entries into each table.
    const char* key;
    // The Russian text, with its values as names in braces. Two rows may share a text:
    // log_program_label_restart and log_ssh_program_label_restart read the same. Going back from a
    // text to its key is therefore not unique, and rows that share their Russian should share
    // their English too, as these two do, so that the translation does not depend on which row is
    // found.
    const char* ru;
    // The English text. It must use the same placeholder names as the Russian one, because a
    // caller passes one set of values whatever the language is. The order may follow the grammar
    // of the language, and a name may occur more than once, as {port} does in
    // log_remote_test_tcp_connect_hint. A row such as log_ssh_program_fail, which consists of
    // placeholders and a neutral word, has the same text in both languages.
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
    {"log_deploy_save_local_failed", "Деплой: не удалось сохранить локальную копию скрипта: {exc}",
     "Deploy: could not save local script copy: {exc}"},
    {"log_deploy_busy", "Деплой: уже выполняется другая выгрузка.",
     "Deploy: another upload is already in progress."},
    {"log_deploy_preparing", "Деплой: подготовка prog1.py в фоне…",
     "Deploy: preparing prog1.py in the background…"},
    {"log_deploy_validate_prepare", "Подготовка и проверка проекта…",
     "Preparing and validating project…"},
    {"log_deploy_modules_summary",
     "Деплой: модулей {modules}, блоков на схеме {canvas}, в prog1 после развёртывания {deploy}.",
     "Deploy: {modules} module(s), {canvas} block(s) on canvas, {deploy} in prog1 after "
     "expansion."},
    {"log_deploy_build_prog1", "Сборка prog1.py…", "Building prog1.py…"},
    // Project and log files on the device
    {"log_device_project_read_failed", "Проект на устройстве: не удалось прочитать — {message}",
     "Device project: read failed — {message}"},
    {"log_device_logs_list_failed",
     "Лог-файлы на устройстве: не удалось получить список — {message}",
     "Device log files: list failed — {message}"},
    {"log_device_log_saved", "Лог-файл сохранён: {path}", "Log file saved: {path}"},
    // Project removal on the device
    {"log_remove_project_ssh_busy", "Удаление проекта: уже выполняется другая SSH-команда.",
     "Remove project: another SSH command is already running."},
    {"log_remove_project_ssh", "Удаление проекта: SSH {host}:{port}…",
     "Remove project: SSH {host}:{port}…"},
    {"log_remove_project_done", "Удаление проекта: завершено.", "Remove project: completed."},
    {"log_remove_project_failed", "Удаление проекта (SSH): сбой — {message}",
     "Remove project (SSH): failed — {message}"},
    // Device network settings
    {"log_network_write_busy", "Сеть: уже выполняется запись /etc/network/interfaces.",
     "Network: writing /etc/network/interfaces is already in progress."},
    {"log_network_read_busy", "Сеть: уже читаются параметры с устройства.",
     "Network: reading parameters from the device is already in progress."},
    {"log_network_read_params", "Сеть: чтение параметров с устройства {host}:{port}…",
     "Network: reading parameters from {host}:{port}…"},
    {"log_network_writing", "Сеть: запись interfaces{resolv_extra} на {host}:{port}{time_extra}…",
     "Network: writing interfaces{resolv_extra} to {host}:{port}{time_extra}…"},
    {"log_network_resolv_extra", " и resolv.conf", " and resolv.conf"},
    {"log_network_time_extra", " и дата/время", " and date/time"},
    {"log_network_skip_finish", "Сеть: пропуск завершения — нет сохранённого контекста.",
     "Network: skipped completion — no saved context."},
    {"log_network_written", "Сеть: /etc/network/interfaces{resolv_extra} записаны по SSH.",
     "Network: /etc/network/interfaces{resolv_extra} written over SSH."},
    {"log_network_post_ssh_error", "Сеть: ошибка после успешной записи по SSH — {exc}",
     "Network: error after successful SSH write — {exc}"},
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
    {"log_reboot_ssh", "Перезагрузка: SSH {host}:{port}, sudo reboot…",
     "Reboot: SSH {host}:{port}, sudo reboot…"},
    {"log_reboot_sent", "Перезагрузка: команда «sudo reboot» отправлена по SSH.",
     "Reboot: «sudo reboot» sent over SSH."},
    {"log_reboot_failed", "Перезагрузка (SSH): сбой — {message}",
     "Reboot (SSH): failed — {message}"},
    // Library and module saving
    {"log_block_added_from_library", "Блок добавлен из библиотеки: {block_type}",
     "Block added from library: {block_type}"},
    {"log_library_template_updated",
     "Шаблон библиотеки «{name}» обновлён; синхронизированы привязанные блоки на сцене.",
     "Library template «{name}» updated; synced linked blocks on canvas."},
    {"log_library_custom_removed", "Удалено из библиотеки Custom: {names}",
     "Removed from Custom library: {names}"},
    {"log_block_added_to_custom", "Блок «{name}» добавлен в библиотеку (Custom).",
     "Block «{name}» added to library (Custom)."},
    {"log_module_inner_saved", "Внутренняя схема модуля сохранена в экземпляр.",
     "Module inner schematic saved to the instance."},
    {"log_module_overwritten", "Модуль «{name}» перезаписан в Custom ({filename}).",
     "Module «{name}» overwritten in Custom ({filename})."},
    {"log_module_saved", "Модуль «{name}» сохранён в Custom ({filename}).",
     "Module «{name}» saved to Custom ({filename})."},
    {"log_module_saved_as_new", "Модуль «{name}» сохранён в Custom как новый ({filename}).",
     "Module «{name}» saved to Custom as new ({filename})."},
    // Deleting, copying, pasting and editing on the canvas
    {"log_annotations_deleted", "Удалено аннотаций: {count}", "Annotations deleted: {count}"},
    {"log_some_blocks_protected", "Некоторые блоки защищены и не были удалены",
     "Some blocks are protected and were not deleted"},
    {"log_copy_select_blocks", "Копирование: выберите блок(и)", "Copy: select block(s)"},
    {"log_copy_blocks_not_found", "Копирование: выбранные блоки не найдены",
     "Copy: selected blocks not found"},
    {"log_copied", "Скопировано блоков: {nodes}, связей: {links}",
     "Copied blocks: {nodes}, links: {links}"},
    {"log_clipboard_empty", "Буфер блоков пуст", "Block clipboard is empty"},
    {"log_pasted", "Вставлено блоков: {blocks}, связей: {links}",
     "Pasted blocks: {blocks}, links: {links}"},
    {"log_block_locked_no_edit", "Блок заблокирован: редактирование отключено",
     "Block is locked: editing disabled"},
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
     "Модуль «{name}» сохранён в Custom; обновите экземпляры через «Обновить из библиотеки».",
     "Module «{name}» saved to Custom; update instances via Update from library."},
    // Blocks and links: lock, comment and port-log state
    {"log_block_changed", "Блок изменен: {title}", "Block changed: {title}"},
    {"log_link_not_found", "Связь не найдена в проекте: {link_id}",
     "Link not found in project: {link_id}"},
    {"log_links_deleted", "Удалено связей: {count}", "Links deleted: {count}"},
    {"log_links_created", "Создано связей: {count}", "Links created: {count}"},
    {"log_link_already_exists", "Такая связь уже существует", "This link already exists"},
    {"log_link_internal_out_to_in_only", "Внутри блока допустимо только: выход → вход",
     "Inside a block only out → in connections are allowed"},
    {"log_link_incompatible_types", "Несовместимые типы: {source_type} -> {target_type}",
     "Incompatible types: {source_type} -> {target_type}"},
    {"log_no_blocks_for_lock", "Нет выбранных блоков для изменения блокировки",
     "No selected blocks to change lock state"},
    {"log_lock_changed", "Изменена блокировка для блоков: {count}",
     "Lock state changed for blocks: {count}"},
    {"log_lock_unchanged", "Состояние блокировки не изменилось", "Lock state unchanged"},
    {"log_no_blocks_for_comment", "Нет выбранных блоков для комментирования",
     "No selected blocks to comment out"},
    {"log_no_selection_for_comment", "Нет выбранных блоков или связей для комментирования",
     "No selected blocks or links to comment out"},
    {"log_comment_changed", "Комментирование изменено для блоков: {count}",
     "Comment state changed for blocks: {count}"},
    {"log_comment_unchanged", "Комментирование блоков не изменилось",
     "Block comment state unchanged"},
    {"log_no_links_for_comment", "Нет выбранных связей для комментирования",
     "No selected links to comment out"},
    {"log_link_comment_changed", "Комментирование изменено для связей: {count}",
     "Comment state changed for links: {count}"},
    {"log_link_comment_unchanged", "Комментирование связей не изменилось",
     "Link comment state unchanged"},
    {"log_link_logs_enabled", "Логи связей включены для блоков: {count}",
     "Link logs enabled for blocks: {count}"},
    {"log_link_logs_disabled", "Логи связей выключены для блоков: {count}",
     "Link logs disabled for blocks: {count}"},
    // Player script, local run and device test
    {"log_script_generated", "Скрипт плеера создан: блоков {count}",
     "Player script generated: {count} block(s)"},
    {"log_device_test_active", "Тест устройства уже активен.", "Device test is already active."},
    {"log_stop_local_first", "Сначала остановите локальный запуск (Стоп).",
     "Stop local Run first (Stop)."},
    {"log_device_test_tcp_connected", "Тест устройства: TCP подключён, поток логов активен.",
     "Device test: TCP connected, log stream active."},
    {"log_device_test_preparing_graph", "Тест устройства: подготовка графа в фоне…",
     "Device test: preparing graph in the background…"},
    {"log_device_test_checking", "Тест устройства: проверка {host} (SSH + TCP отладка)…",
     "Device test: checking {host} (SSH + TCP debug)…"},
    {"log_device_test_disconnecting", "Тест устройства: отключение TCP…",
     "Device test: disconnecting TCP…"},
    {"log_runtime_not_started", "Выполнение не запущено", "Runtime is not started"},
    {"log_device_test_prefix", "Тест устройства: {message}", "Device test: {message}"},
    {"log_device_test_session_done", "Тест устройства: сеанс завершён.",
     "Device test: session finished."},
    {"log_runtime_already_running", "Выполнение уже запущено", "Runtime is already running"},
    {"log_stop_device_test_first", "Сначала остановите тест устройства (Стоп).",
     "Stop device test first (Stop)."},
    {"log_preparing_graph", "Подготовка графа…", "Preparing graph…"},
    {"log_validation_errors", "Валидация: ошибок {count}", "Validation: {count} error(s)"},
    {"log_deploy_validation_errors", "Деплой: ошибок валидации {count}",
     "Deploy: {count} validation error(s)"},
    {"log_runtime_stopped_by_user", "Выполнение остановлено пользователем",
     "Execution stopped by user"},
    {"log_runtime_error", "Ошибка выполнения: {message}", "Runtime error: {message}"},
    {"log_link_inject_failed", "Ручная отправка по связи: {exc}", "Manual link inject: {exc}"},
    // The engine process of a local run
    {"log_engine_python_missing", "Не найден Python 3 для движка: {path}",
     "Python 3 for the engine was not found: {path}"},
    {"log_engine_python_too_old", "Движку нужен Python 3.9 или новее, а {path} — Python {version}.",
     "The engine needs Python 3.9 or newer; {path} is Python {version}."},
    {"log_engine_package_missing", "Не найден пакет движка orvs_app.",
     "The engine package orvs_app was not found."},
    {"log_engine_start_failed", "Не удалось запустить процесс движка: {err}",
     "Could not start the engine process: {err}"},
    {"log_engine_exited", "Процесс движка завершился с кодом {code}.",
     "The engine process exited with code {code}."},
    {"log_engine_killed", "Процесс движка остановлен сигналом {signal} ({name}).",
     "The engine process was ended by signal {signal} ({name})."},
    {"log_engine_stop_forced", "Стоп: код блока не остановился за 0,5 с — прерывание.",
     "Stop: block code did not stop within 0.5 s; interrupting it."},
    {"log_engine_stop_sigterm", "Стоп: процесс движка не завершился за 2 с — SIGTERM.",
     "Stop: the engine process did not end within 2 s; sending SIGTERM."},
    {"log_engine_stop_sigkill", "Стоп: процесс движка не завершился за 3 с — SIGKILL.",
     "Stop: the engine process did not end within 3 s; sending SIGKILL."},
    {"log_engine_lines_dropped",
     "Пропущено строк журнала: {count} — интерфейс не успевал их показывать.",
     "{count} log line(s) dropped: the interface could not keep up."},
    {"log_engine_bad_message", "Процесс движка прислал нечитаемое сообщение: {text}",
     "The engine process sent an unreadable message: {text}"},
    {"log_engine_message_too_long",
     "Процесс движка прислал сообщение длиннее {limit} байт, оно пропущено.",
     "The engine process sent a message over {limit} bytes; it was skipped."},
    {"log_engine_message_cut", "Процесс движка закончил работу посреди сообщения.",
     "The engine process ended in the middle of a message."},
    {"log_engine_unknown_event", "Процесс движка прислал событие неизвестного вида: {kind}",
     "The engine process sent an event of an unknown kind: {kind}"},
    {"log_engine_unasked_answer", "Процесс движка ответил на запрос, которого не было: {id}",
     "The engine process answered a request that was never made: {id}"},
    // New and already open projects
    {"log_new_project_created", "Создан новый проект", "New project created"},
    {"log_project_already_open", "Проект уже открыт: {path}", "Project already open: {path}"},
    {"log_project_same_filename_open", "Проект с тем же именем файла уже открыт: {path}",
     "Project with the same file name is already open: {path}"},
    // The library embedded in a project file
    {"log_bundle_imported_embedded", "Импортировано из вложенной библиотеки: {items}",
     "Imported from embedded library: {items}"},
    {"log_bundle_replaced_archive", "Заменено в Custom из архива: {items}",
     "Replaced in Custom from archive: {items}"},
    {"log_bundle_kept_local", "Оставлена локальная версия: {items}",
     "Kept local library version: {items}"},
    {"log_bundle_sync_error", "Ошибка синхронизации библиотеки: {err}",
     "Library sync error: {err}"},
    {"log_bundle_imported_project", "Импортировано из проекта: {items}",
     "Imported from project bundle: {items}"},
    {"log_bundle_replaced_project", "Заменено в Custom из проекта: {items}",
     "Replaced in Custom from project: {items}"},
    {"log_embedded_library_matches",
     "Вложенная библиотека совпадает с локальным Custom ({count} записей).",
     "Embedded library matches local Custom ({count} item(s))."},
    // Open, save and autosave
    {"log_project_opened", "Проект открыт: {path}", "Project opened: {path}"},
    {"log_project_saved", "Проект сохранен: {path}", "Project saved: {path}"},
    {"log_autosave_error", "Ошибка автосохранения: {exc}", "Autosave error: {exc}"},
    {"log_save_document_closed", "Сохранение не выполнено: документ «{name}» уже закрыт",
     "Nothing saved: the document \"{name}\" was closed"},
    // LAN discovery and reachability
    {"log_discovery_udp_start", "Обнаружение устройств: запуск UDP-опроса…",
     "Device discovery: starting UDP scan…"},
    // The credential store of the device rows' SSH passwords
    {"log_credential_store_unavailable",
     "Хранилище паролей недоступно ({err}): пароли SSH устройств хранятся только до закрытия "
     "программы.",
     "Credential store unavailable ({err}): device SSH passwords are kept only until the program "
     "closes."},
    {"log_credential_passwords_unread",
     "Хранилище паролей недоступно ({err}): пароли SSH {count} устройств(а) не прочитаны и пусты; "
     "пароли хранятся только до закрытия программы.",
     "Credential store unavailable ({err}): SSH passwords of {count} device(s) were not read and "
     "are empty; passwords are kept only until the program closes."},
    {"log_discovery_tcp_no_ipv4", "TCP: нет IPv4-адресов для проверки.",
     "TCP: no IPv4 addresses to probe."},
    {"log_discovery_tcp_probing", "TCP: проверка подключения к {count} адрес(ам) на порту {port}…",
     "TCP: connecting to {count} address(es) on port {port}…"},
    {"log_discovery_tcp_done", "TCP: ответили {ok} из {total}.", "TCP: {ok} of {total} responded."},
    {"log_discovery_udp_bind_failed", "UDP-обнаружение: не удалось привязать сокет: {err}",
     "UDP discovery: failed to bind socket: {err}"},
    {"log_discovery_udp_broadcast_failed",
     "UDP-обнаружение: ошибка широковещательной отправки: {err}",
     "UDP discovery: broadcast send failed: {err}"},
    {"log_discovery_udp_sent",
     "UDP: широковещательная отправка на 255.255.255.255:{port} ({written} байт), локальный "
     "UDP-порт "
     "{local_port}: {payload}",
     "UDP broadcast to 255.255.255.255:{port} ({written} bytes), local UDP port {local_port}: "
     "{payload}"},
    {"log_discovery_udp_done", "UDP-обнаружение: приём завершён, распознано устройств: {count}",
     "UDP discovery: listen finished, devices recognized: {count}"},
    {"log_discovery_udp_dropped",
     "UDP-обнаружение: отброшено ответов других устройств: {count} (за один опрос сохраняется не "
     "больше {limit} устройств)",
     "UDP discovery: {count} replies of further devices dropped (one scan keeps at most {limit} "
     "devices)"},
    {"log_discovery_rows_not_added",
     "Обнаружение устройств: не добавлено ответов новых устройств: {count} (за один поиск "
     "добавляется не больше {limit} устройств)",
     "Device discovery: {count} replies of new devices not added (one scan adds at most {limit} "
     "devices)"},
    {"log_discovery_udp_error", "UDP-обнаружение: ошибка выполнения: {msg}",
     "UDP discovery: runtime error: {msg}"},
    {"log_discovery_icmp_no_ipv4", "ICMP: нет адресов IPv4 для проверки.",
     "ICMP: no IPv4 addresses to probe."},
    {"log_discovery_icmp_ping_missing", "ICMP: команда ping не найдена.",
     "ICMP: ping command not found."},
    {"log_discovery_icmp_probing", "ICMP: проверка {count} адрес(ов)…",
     "ICMP: pinging {count} address(es)…"},
    {"log_discovery_icmp_done", "ICMP: ответили {ok} из {total}.",
     "ICMP: {ok} of {total} responded."},
    // The device-test worker
    {"log_remote_test_token_unreadable",
     "Тест устройства: не удалось прочитать токен отладочного потока {path} с правами sudo: {err}",
     "Device test: could not read the debug stream token {path} with sudo: {err}"},
    {"log_remote_test_install_ssh_library",
     "Тест устройства: нет библиотеки SSH-клиента, установите libssh («sudo apt-get "
     "install libssh-4») — {exc}",
     "Device test: the SSH client library is missing, install libssh (sudo apt-get install "
     "libssh-4) — {exc}"},
    {"log_remote_test_block_count_log",
     "Тест устройства: блоков в развёрнутом проекте {local}, на устройстве {remote}.",
     "Device test: {local} blocks in expanded project, {remote} on device."},
    {"log_remote_test_block_count_fail",
     "Проект не совпадает с устройством: блоков {local} и {remote}. Повторите заливку после "
     "последних изменений.",
     "Project does not match the device: {local} vs {remote} blocks. Re-deploy after your latest "
     "changes."},
    {"log_remote_test_block_names_log",
     "Тест устройства: число блоков совпадает, но расходятся идентификаторы или имена блоков.",
     "Device test: block count matches, but block ids or titles differ."},
    {"log_remote_test_block_names_fail",
     "Проект не совпадает с устройством: другой набор блоков (идентификаторы и имена).",
     "Project does not match the device: different block set (ids and names)."},
    {"log_remote_test_blocks_match",
     "Тест устройства: число блоков и имена блоков совпадают ({count}).",
     "Device test: block count and names match ({count})."},
    {"log_remote_test_tcp_connecting",
     "TCP отладка: подключение через SSH к 127.0.0.1:{port} на {host}…",
     "TCP debug: connecting through SSH to 127.0.0.1:{port} on {host}…"},
    {"log_remote_test_tcp_connect_hint",
     "TCP отладка: не удалось подключиться к {host}:{port}. На Linux: «sudo systemctl status "
     "orv_prog1.service; sudo journalctl -u orv_prog1.service -n 50; ss -tlnp | grep {port}»",
     "TCP debug: could not connect to {host}:{port}. On Linux: sudo systemctl status "
     "orv_prog1.service; sudo journalctl -u orv_prog1.service -n 50; ss -tlnp | grep {port}"},
    {"log_remote_test_tcp_connect_fail",
     "TCP порт {port} недоступен на {host}. Проверьте, что сервис orv_prog1.service запущен и "
     "слушает порт.",
     "TCP port {port} is unavailable on {host}. Check that orv_prog1.service is running and "
     "listening."},
    {"log_remote_test_tcp_forwarding_refused",
     "SSH: устройство не открывает канал к порту отладки ({reason}). Разрешите пересылку TCP "
     "для пользователя {user} в sshd устройства («AllowTcpForwarding yes»).",
     "SSH: the device refuses the channel to the debug port ({reason}). Allow TCP forwarding for "
     "the user {user} in the device's sshd (AllowTcpForwarding yes)."},
    {"log_remote_test_tcp_closed", "TCP отладка: соединение закрыто устройством.",
     "TCP debug: connection closed by device."},
    {"log_remote_test_tcp_pong", "TCP отладка: ответ pong от устройства.",
     "TCP debug: pong received from device."},
    {"log_remote_test_values_dropped",
     "TCP отладка: устройство не передало {count} сообщ. — связь не успевала за их потоком.",
     "TCP debug: the device could not pass on {count} message(s): the connection could not keep "
     "up with them."},
    {"log_remote_test_server_connection_error", "Ошибка подключения к серверу",
     "Server connection error"},
    {"log_remote_test_ssh_denied", "SSH: доступ запрещён — проверьте имя пользователя и пароль.",
     "SSH: access denied — check username and password."},
    {"log_remote_test_prog1_missing",
     "На устройстве не найден prog1.py. Выполните выгрузку проекта и перезапуск сервиса.",
     "prog1.py not found on the device. Deploy the project and restart the service."},
    // The SSH device workers
    {"log_ssh_install_ssh_library",
     "SSH: нет библиотеки SSH-клиента. Установите её: «sudo apt-get install libssh-4»",
     "SSH: the SSH client library is missing. Install it: sudo apt-get install libssh-4"},
    {"log_ssh_exec", "SSH: выполнение: {cmd}", "SSH: running: {cmd}"},
    {"log_ssh_connect", "SSH: подключение к {host}:{port} как {user}…",
     "SSH: connecting to {host}:{port} as {user}…"},
    {"log_ssh_session_ok", "SSH: сессия установлена.", "SSH: session established."},
    {"log_sftp_write", "SFTP: запись {path} ({size} байт)…",
     "SFTP: writing {path} ({size} bytes)…"},
    {"log_ssh_file_installed", "Файл установлен: {path}", "File installed: {path}"},
    {"log_ssh_temp_removed", "Временный файл удалён.", "Temporary file removed."},
    {"log_ssh_resolv_temp_removed", "Временный resolv.conf удалён.",
     "Temporary resolv.conf removed."},
    {"log_ssh_sync_ok", "Диск синхронизирован (sync).", "Disk synchronized (sync)."},
    {"log_ssh_reboot_scheduled",
     "Устройство: запланирована перезагрузка через ~5 с для применения сети…",
     "Device: reboot scheduled in ~5 s to apply network settings…"},
    {"log_ssh_reboot_deferred", "SSH: отложенная перезагрузка (код команды {code}).",
     "SSH: deferred reboot (command exit code {code})."},
    {"log_ssh_reboot_send_error", "SSH: при отправке reboot — {exc} (часто ожидаемо при разрыве).",
     "SSH: reboot send error — {exc} (often expected on disconnect)."},
    {"log_ssh_network_done",
     "Конфигурация записана; устройство должно перезагрузиться через несколько секунд и появиться "
     "в сети с новыми настройками.",
     "Configuration written; the device should reboot in a few seconds and appear on the network "
     "with new settings."},
    {"log_ssh_network_exception", "Сеть (SSH): исключение — {exc}",
     "Network (SSH): exception — {exc}"},
    {"log_ssh_connect_remove", "SSH: подключение к {host}:{port} для удаления проекта…",
     "SSH: connecting to {host}:{port} to remove project…"},
    {"log_ssh_remove_exception", "Удаление проекта (SSH): {exc}", "Remove project (SSH): {exc}"},
    {"log_ssh_connect_program", "SSH: подключение к {host}:{port} для {action} {service}…",
     "SSH: connecting to {host}:{port} to {action} {service}…"},
    {"log_ssh_program_action_restart", "перезапуск", "restart"},
    {"log_ssh_program_action_stop", "остановка", "stop"},
    {"log_ssh_program_fail", "{label} (SSH): {exc}", "{label} (SSH): {exc}"},
    {"log_ssh_program_label_restart", "Перезапуск программы", "Restart program"},
    {"log_ssh_program_label_stop", "Остановка программы", "Stop program"},
    {"log_ssh_connect_reboot", "SSH: подключение к {host}:{port} для «sudo reboot»…",
     "SSH: connecting to {host}:{port} for «sudo reboot»…"},
    {"log_ssh_run_reboot", "SSH: выполнение: sudo reboot", "SSH: running: sudo reboot"},
    {"log_ssh_reboot_disconnect",
     "SSH: обрыв при/после reboot (часто норма при успешном старте перезагрузки): {exc}",
     "SSH: disconnect during/after reboot (often normal on successful reboot start): {exc}"},
    {"log_ssh_reboot_fail", "Перезагрузка (SSH): {exc}", "Reboot (SSH): {exc}"},
};

// Picks one language out of the rows. The argument is a pointer to a member of Row, so the same
// loop serves both languages: &Row::ru takes the Russian column and &Row::en the English one.
// Another language would need a further field in Row, a text in every row and one more call of
// this function.
LogTable table_of(const char* Row::*text) {
    LogTable table;
    // Keeps the order of the rows and skips none, so entry i of the Russian table and entry i of
    // the English table belong to the same key. For log_lock_unchanged the entries are that key
    // with "Состояние блокировки не изменилось" in one table and with "Lock state unchanged" in
    // the other.
    for (const Row& row : ROWS) table.emplace_back(row.key, row.*text);
    return table;
}

}  // namespace

// Filled during the program's static initialization. ROWS holds nothing but pointers to literals
// and is therefore ready before any such dynamic step, so the order within this file holds. Across
// files C++ gives no such order: a static object elsewhere that reads these tables from its
// constructor may find them still empty.
const LogTable LOG_RU = table_of(&Row::ru);
// Built from the same rows right after the Russian table. Both tables exist whatever the interface
// language is; what waits for its first use is the catalogue made from them.
const LogTable LOG_EN = table_of(&Row::en);

// The one access point to the shared catalogue, used by both log_text and translate_ui_log. It
// hands out a const reference to an object that lives until the program ends, so callers may keep
// the reference. Do not call it from a static initializer in another file: the catalogue is built
// once, and if the tables were not filled at that moment, it would stay built from empty ones.
const LogCatalogue& catalogue() {
    // Built on the first call; C++ makes other threads that arrive meanwhile wait until it is
    // complete. The list names placeholders. Among the rows above, resolv_extra occurs in
    // log_network_writing and log_network_written, and time_extra in the former. Their values are
    // optional pieces of a sentence that bring their own leading space: with " and resolv.conf"
    // the text reads "interfaces and resolv.conf to", and with an empty value "interfaces to". A
    // new placeholder of this kind should be considered for the list.
    static const LogCatalogue instance(LOG_RU, LOG_EN,
                                       {"details", "hint", "resolv_extra", "time_extra"});
    return instance;
}

// Builds a line for a caller that knows its key. The names in values have to match the
// placeholders of the row, without the braces. With log_copied, nodes = 3 and links = 2, the
// Russian line is "Скопировано блоков: 3, связей: 2" and the English one "Copied blocks: 3, links:
// 2". The first call builds the catalogue, in Russian as well.
std::string log_text(Language language, std::string_view key, const LogValues& values) {
    return catalogue().log_text(language, key, values);
}

// Works on a finished line whose key and values are no longer known, so the line's wording is all
// there is to go by. "Удалено связей: 4", for example, corresponds to the Russian text of
// log_links_deleted with count = 4, and so to "Links deleted: 4". This is why a log line put
// together by hand, outside the table, has no English counterpart here, and why changing a Russian
// text also affects lines that were written with the old wording.
std::string translate_ui_log(Language language, std::string_view message) {
    // Only English translates: a Russian interface never builds the catalogue.
    if (language != Language::EN) return std::string(message);
    // Reached for English alone, so the cost of building the catalogue falls on the first line
    // translated or the first call of log_text, whichever comes earlier.
    return catalogue().translate(language, message);
}

}  // namespace orvs::ui_log_i18n

namespace orvs {

// The entry point for a line that may come from either source, the interface or the engine's run,
// when the caller cannot tell which. The language is the one wanted for the result, not the one
// the line is written in.
std::string translate_log_line(Language language, std::string_view message) {
    // The inner call runs first, and the runtime translation receives its result whether or not
    // the interface's catalogue changed the line. A wording that occurs in both catalogues is thus
    // settled by the interface's one. In Russian the first stage hands over a plain copy. The
    // temporary string it returns lives until the whole expression is done, so the second stage
    // may read it through a view.
    return runtime_log_i18n::translate_runtime_log(
        language, ui_log_i18n::translate_ui_log(language, message));
}

}  // namespace orvs
