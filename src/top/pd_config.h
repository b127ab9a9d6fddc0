// Configuration of the server (private to src/ and its tests): the command line, the .ini
// file with its variables, the defaults and derived settings, and the database open options.
// Each section goes to the key tables of the modules that own it (pd_settings.h); every step writes
// the given process record and those modules' settings records. None of them exits: a step
// that must end the process says so in *st and the caller prints the usage or the version.
// Start-up only: one thread, before the poller exists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/pd_env.h"

struct KELU_OPTS;
struct pd_settings_section;
struct zvxstr;

// What a configuration step asks of its caller.
enum pd_config_action { PD_CONFIG_GO = 0, PD_CONFIG_USAGE = 1, PD_CONFIG_VERSION = 2 };

struct pd_config_status {
  pd_config_action action;
  const char *message;  // usage message (in the configuration pool, or static), or null
};

// Creates the pool (512 bytes), the router options buffer and the mutex; records the program
// name, the executable's path and the working directory; resets every module's settings
// record to its key table's defaults. 70013; 70001 with errno for the working directory.
[[nodiscard]] zvrc pd_config_init(pd_env *env, int argc, char **argv);

// Parses the options "l:p:c:n:d:a:thvs". An unknown option, a missing argument or a bad
// port asks for the usage; -h the usage without message; -v the version. The password of -a
// (or "-a -": the first line of standard input; or VELMO_ADMIN_PASSWORD when -a is absent)
// goes to env->admin_password, and the text it came from is wiped.
[[nodiscard]] zvrc pd_config_args(pd_env *env, int argc, char **argv, pd_config_status *st);

// Chooses the file (-c, else velmo.ini, else pellidrome.ini), reads it, replaces its
// variables, parses it and checks the router options. No file: 0. Unreadable file, parser
// error, a line over the reader's limit or bad router options: logged, 70000 or the cause.
[[nodiscard]] zvrc pd_config_file_load(pd_env *env, pd_config_status *st);

// Replaces the variables in text and parses it as the file file_name (for messages).
[[nodiscard]] zvrc pd_config_text_parse(pd_env *env, const char *text, size_t len, const char *file_name,
                                        pd_config_status *st);

// Validates the collected router options (a JSON object from which router capabilities can
// be derived: no payload type twice) and stores them pretty-printed; empties the buffer.
// Logged and returned on failure.
[[nodiscard]] zvrc pd_config_router_options_check(pd_env *env);
// The built-in router options (JSON text).
const char *pd_config_router_options_default();

// The derived settings after the file: the listen list and host, each module's finish step
// (its derived defaults and checks), detection of the external address and the built-in
// router options. A missing worker program, a reversed media port range, unusable worker
// settings or a missing HTTPS setup (without -s) ask for the usage.
[[nodiscard]] zvrc pd_config_defaults(pd_env *env, pd_config_status *st);

// The operators' settings reference (Markdown): every section and key with its type, default,
// range and meaning, from the key tables. 70013.
[[nodiscard]] zvrc pd_config_reference(zvxstr *out);

// Every key table of the configuration, the one list of them: the order keys are looked up
// in, the finish steps run in and the reference prints the sections in. *n receives the count.
const pd_settings_section *const *pd_config_sections(size_t *n);

// Chooses the database file in the data directory (legacy pellidrome.db when it exists, else
// velmo.db), sets env->db_path and fills the open options; with [db] access_token and a port
// the database endpoint is enabled there (on [db] bind). 70013.
[[nodiscard]] zvrc pd_config_db_opts(pd_env *env, KELU_OPTS *out);

// inih's per-key handler; user is a pd_config_parse (see pd_config.cpp). 1 goes on, 0 fails.
int pd_config_ini_handler(void *user, const char *section, const char *key, const char *value);

// The replacement of one of "{home}", "{cwd}", "{config_file_dir}", "{program}" (borrowed),
// or null to leave the word.
const char *pd_config_var_expand(const char *word, void *env);

// Parses one entry "[user[:password]@]host[:port][?parameters]" of length len and appends it
// to env->servers with the kind. 70013.
[[nodiscard]] zvrc pd_config_list_parse(pd_env *env, int kind, const char *text, size_t len);

// A port: decimal digits only, 1..65535 (pd_settings_port_parse).
bool pd_config_port_parse(const char *text, int32_t *out);

// Frees what the configuration allocated in env and nulls it (see pd_config_dispose).
void pd_config_env_dispose(pd_env *env);
