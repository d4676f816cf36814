#pragma once

// libssh's functions, looked up when SSH is first used: a start that never connects neither maps
// nor relocates libssh and its crypto library. The types come from libssh's own headers.
// Functions the headers define as macros (ssh_callbacks_init) are used as they stand.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <libssh/sftp.h>

#include <string>

namespace orvs {

#define ORVS_LIBSSH_FUNCTIONS(X)       \
    X(ssh_init)                        \
    X(ssh_set_log_callback)            \
    X(ssh_set_log_level)               \
    X(ssh_new)                         \
    X(ssh_free)                        \
    X(ssh_options_set)                 \
    X(ssh_connect)                     \
    X(ssh_disconnect)                  \
    X(ssh_is_connected)                \
    X(ssh_get_status)                  \
    X(ssh_get_error)                   \
    X(ssh_get_fd)                      \
    X(ssh_set_blocking)                \
    X(ssh_send_keepalive)              \
    X(ssh_get_server_publickey)        \
    X(ssh_pki_export_pubkey_base64)    \
    X(ssh_key_type)                    \
    X(ssh_key_type_to_char)            \
    X(ssh_key_free)                    \
    X(ssh_string_free_char)            \
    X(ssh_userauth_password)           \
    X(ssh_event_new)                   \
    X(ssh_event_free)                  \
    X(ssh_event_add_session)           \
    X(ssh_event_remove_session)        \
    X(ssh_event_add_fd)                \
    X(ssh_event_remove_fd)             \
    X(ssh_event_dopoll)                \
    X(ssh_channel_new)                 \
    X(ssh_channel_free)                \
    X(ssh_channel_close)               \
    X(ssh_channel_open_session)        \
    X(ssh_channel_open_forward)        \
    X(ssh_channel_request_exec)        \
    X(ssh_channel_request_send_signal) \
    X(ssh_channel_send_eof)            \
    X(ssh_channel_read_nonblocking)    \
    X(ssh_channel_write)               \
    X(ssh_channel_poll)                \
    X(ssh_channel_is_open)             \
    X(ssh_channel_is_closed)           \
    X(ssh_channel_is_eof)              \
    X(ssh_set_channel_callbacks)       \
    X(ssh_remove_channel_callbacks)    \
    X(sftp_new)                        \
    X(sftp_init)                       \
    X(sftp_free)                       \
    X(sftp_get_error)                  \
    X(sftp_open)                       \
    X(sftp_close)                      \
    X(sftp_write)                      \
    X(sftp_fstat)                      \
    X(sftp_stat)                       \
    X(sftp_file_set_nonblocking)       \
    X(sftp_async_read_begin)           \
    X(sftp_async_read)                 \
    X(sftp_attributes_free)            \
    X(sftp_opendir)                    \
    X(sftp_readdir)                    \
    X(sftp_dir_eof)                    \
    X(sftp_closedir)                   \
    X(sftp_unlink)

struct SshLibrary {
#define ORVS_LIBSSH_POINTER(name) decltype(&::name) name = nullptr;
    ORVS_LIBSSH_FUNCTIONS(ORVS_LIBSSH_POINTER)
#undef ORVS_LIBSSH_POINTER
};

struct SshLibraryLoad {
    const SshLibrary* functions = nullptr;  // null when the library or a function is missing
    std::string error;                      // then why: the library and the loader's error
};

// Loads libssh at the first call, once per process and from any thread; the loader's error goes
// to the diagnostics log once.
const SshLibraryLoad& load_ssh_library();

}  // namespace orvs
