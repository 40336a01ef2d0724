/*
 * A ThingsBoard server for the tests, as a mosquitto 2.0 plugin.
 *
 * The broker's own routing is switched off: every publication is denied after
 * the plugin has looked at it, and everything a client receives is delivered
 * by the plugin to that one client, subscribed or not, as the real server does.
 *
 * Clients:
 *  - devices log in with an access token as user name (any password); the
 *    tokens are a table the controller replaces at run time;
 *  - the user "provision" is always let in, for device provisioning;
 *  - the controller logs in as "tbpeer-controller" with the secret given by
 *    plugin_opt_controller_secret; it steers the plugin with publications on
 *    "tbpeer/ctl/..." and receives events on "tbpeer/ev/...".
 *
 * Events to the controller carry the fields
 *   session '\0' client id '\0' user name '\0' topic '\0' payload
 * (NUL cannot occur in MQTT strings, so the split is unambiguous):
 *   tbpeer/ev/connect     a device or provisioning session was let in
 *   tbpeer/ev/refuse      a login was refused (session 0)
 *   tbpeer/ev/disconnect  an accepted session ended
 *   tbpeer/ev/publish     a device published (it is not routed anywhere)
 *   tbpeer/ev/deliver     the plugin delivered a message to a device
 *
 * Control topics (payload in brackets):
 *   tbpeer/ctl/tokens     [tokens, one per line] replaces the token table
 *   tbpeer/ctl/provision/answer   [answer bytes] answers "/provision/request" with these
 *   tbpeer/ctl/provision/silence  [] leaves it unanswered, as at the start
 *   tbpeer/ctl/time       [unix seconds] time of getTime replies; empty: the clock
 *   tbpeer/ctl/fw/file    [path] firmware served by chunks; empty: none
 *   tbpeer/ctl/fw/error   [text] answer every firmware chunk request with this error
 *   tbpeer/ctl/sw/file, tbpeer/ctl/sw/error: the same for software
 *   tbpeer/ctl/send       [client id '\0' topic '\0' payload] delivers to one device
 *   tbpeer/ctl/kick       [client id] drops a device's connection
 *   tbpeer/ctl/sync       [] nothing: its acknowledgement comes after every
 *                         event sent before it
 *
 * As a stand-in for a person (script/server), without a controller:
 *  - plugin_opt_provision_token makes the plugin answer provisioning itself:
 *    a request whose "provisionDeviceKey" and "provisionDeviceSecret" equal
 *    plugin_opt_provision_key and plugin_opt_provision_secret (an option left
 *    out takes any value) gets that token, which always logs in; any other
 *    gets a FAILURE. An answer set by the controller takes precedence.
 *  - plugin_opt_console true lets anonymous clients in as consoles; with
 *    plugin_opt_console_password as well, only the user "console" with that
 *    password is one (the consoles push to the device, which may run commands
 *    as root: a password keeps other local users out). They see, as ordinary
 *    subscribers, readable copies of the traffic (no other client may read
 *    "tbpeer/..." topics):
 *      tbpeer/watch/from/<user>/<topic>  [payload] a device published this
 *      tbpeer/watch/to/<user>/<topic>    [payload] a device was sent this
 *      tbpeer/watch/connect/<user>, .../disconnect/<user>, .../refuse/<user>
 *                                        [client id]
 *    (characters of the user name that a topic cannot hold become '_'), and
 *    push to every device session, provisioning sessions left out:
 *      tbpeer/push/attributes  [attributes JSON] on "v1/devices/me/attributes"
 *      tbpeer/push/rpc         [{"method":..,"params":..}] on
 *                              "v1/devices/me/rpc/request/<n>", n = 1, 2, ...
 *    Anything else a console publishes is dropped.
 *    With consoles, the plugin also keeps the members of every attributes
 *    object pushed (a later value of a key replaces the earlier) and answers a
 *    device's "v1/devices/me/attributes/request/<n>" on ".../response/<n>"
 *    with {"shared":{..}}: the members its "sharedKeys" (comma-separated)
 *    name, or all of them when it names none.
 *  - plugin_opt_device_client_id names the daemon's fixed client id: a device
 *    (a known token) takes it as it likes, a provisioning login only while no
 *    device session holds it, and nobody else at all. The broker drops the
 *    older of two sessions with one client id, and anyone may log in as
 *    "provision": without it, one connect would push the daemon off.
 *
 * As the guard of script/server's management bus, with
 * plugin_opt_reserved_client_ids (prefixes, comma-separated) and none of the
 * above: a client without a user name whose client id starts with one of the
 * prefixes is refused. The daemon's clients log in there, and the broker
 * drops the older of two sessions with one client id, so a local user who
 * read the id off `ps` could otherwise push the daemon off the bus again and
 * again. Every other login is left to the broker's password file.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#define CONTROLLER_USER "tbpeer-controller"
#define PROVISION_USER "provision"
#define CONSOLE_USER "console"

struct session {
    struct mosquitto* client;
    unsigned long id;
};

struct ota {
    const char* kind; /* "fw" or "sw" */
    char* file;
    char* error;
};

static mosquitto_plugin_id_t* plugin_id;
static char* controller_secret;
static char* controller_id;
static const struct mosquitto* controller_client;

static char** tokens;
static size_t token_count;

static struct session* sessions;
static size_t session_count, session_capacity;
static unsigned long last_session;

static char* provision_answer;
static size_t provision_answer_len;
static int provision_answer_set;

static int time_fixed;
static long long fixed_time;

static struct ota firmware = {"fw", NULL, NULL};
static struct ota software = {"sw", NULL, NULL};

static char* provision_key;
static char* provision_secret;
static char* provision_token;

/* Shared attributes pushed by consoles: member names (as written between the
 * quotes) and their JSON values as text. */
static char** shared_keys;
static char** shared_values;
static size_t shared_count, shared_capacity;
static int console_enabled;
static char* console_password;
static unsigned long last_pushed_rpc;
static char* reserved_ids;
static char* device_client_id;

/* A NUL-terminated copy of a payload; NULL only when out of memory. */
static char* text_of(const void* payload, size_t len) {
    char* text = mosquitto_malloc(len + 1);
    if (!text)
        return NULL;
    if (len)
        memcpy(text, payload, len);
    text[len] = '\0';
    return text;
}

/* Hands a buffer allocated with mosquitto_malloc to the broker for one client. */
static void publish_owned(const char* client_id, const char* topic, char* payload, size_t len,
                          int qos) {
    if (!client_id) {
        mosquitto_free(payload);
        return;
    }
    if (len == 0) {
        mosquitto_free(payload);
        payload = NULL;
    }
    if (mosquitto_broker_publish(client_id, topic, (int)len, payload, qos, false, NULL) !=
        MOSQ_ERR_SUCCESS)
        mosquitto_free(payload);
}

static struct session* find_session(const struct mosquitto* client) {
    for (size_t i = 0; i < session_count; ++i) {
        if (sessions[i].client == client)
            return &sessions[i];
    }
    return NULL;
}

static struct session* find_session_by_id(const char* client_id) {
    for (size_t i = 0; i < session_count; ++i) {
        const char* id = mosquitto_client_id(sessions[i].client);
        if (id && strcmp(id, client_id) == 0)
            return &sessions[i];
    }
    return NULL;
}

/* Publishes to every console subscribed to the topic; the payload is copied. */
static void broadcast(const char* topic, const void* payload, size_t len) {
    char* copy = NULL;
    if (len) {
        copy = mosquitto_malloc(len);
        if (!copy)
            return;
        memcpy(copy, payload, len);
    }
    if (mosquitto_broker_publish(NULL, topic, (int)len, copy, 0, false, NULL) != MOSQ_ERR_SUCCESS)
        mosquitto_free(copy);
}

/* The readable copy of an event for the consoles. */
static void watch(const char* kind, const char* client_id, const char* user, const char* topic,
                  const void* payload, size_t len) {
    if (!console_enabled)
        return;
    const char* word = kind;
    if (strcmp(kind, "publish") == 0)
        word = "from";
    else if (strcmp(kind, "deliver") == 0)
        word = "to";
    else {
        const char* id = client_id ? client_id : "";
        topic = NULL;
        payload = id;
        len = strlen(id);
    }
    user = user ? user : "";
    size_t size =
        strlen("tbpeer/watch///") + strlen(word) + strlen(user) + (topic ? strlen(topic) : 0) + 1;
    char* watch_topic = mosquitto_malloc(size);
    if (!watch_topic)
        return;
    int n = snprintf(watch_topic, size, "tbpeer/watch/%s/", word);
    for (const char* c = user; *c; ++c)
        watch_topic[n++] = (*c == '/' || *c == '+' || *c == '#') ? '_' : *c;
    watch_topic[n] = '\0';
    if (topic) {
        strcat(watch_topic, "/");
        strcat(watch_topic, topic);
    }
    broadcast(watch_topic, payload, len);
    mosquitto_free(watch_topic);
}

static void report(const char* kind, unsigned long session, const char* client_id, const char* user,
                   const char* topic, const void* payload, size_t len) {
    watch(kind, client_id, user, topic, payload, len);
    if (!controller_id)
        return;
    char number[32];
    snprintf(number, sizeof(number), "%lu", session);
    const char* fields[] = {number, client_id ? client_id : "", user ? user : "",
                            topic ? topic : ""};
    size_t total = len;
    for (size_t i = 0; i < 4; ++i)
        total += strlen(fields[i]) + 1;
    char* buffer = mosquitto_malloc(total);
    if (!buffer)
        return;
    char* at = buffer;
    for (size_t i = 0; i < 4; ++i) {
        size_t n = strlen(fields[i]) + 1;
        memcpy(at, fields[i], n);
        at += n;
    }
    if (len)
        memcpy(at, payload, len);
    char event_topic[64];
    snprintf(event_topic, sizeof(event_topic), "tbpeer/ev/%s", kind);
    publish_owned(controller_id, event_topic, buffer, total, 1);
}

static void report_client(const char* kind, unsigned long session, const struct mosquitto* client,
                          const char* topic, const void* payload, size_t len) {
    report(kind, session, mosquitto_client_id(client), mosquitto_client_username(client), topic,
           payload, len);
}

/* Delivers a message to one device and tells the controller. Takes the buffer. */
static void deliver(const struct session* to, const char* topic, char* payload, size_t len,
                    int qos) {
    report_client("deliver", to->id, to->client, topic, payload, len);
    publish_owned(mosquitto_client_id(to->client), topic, payload, len, qos);
}

static void deliver_copy(const struct session* to, const char* topic, const void* payload,
                         size_t len, int qos) {
    char* copy = mosquitto_malloc(len ? len : 1);
    if (!copy)
        return;
    if (len)
        memcpy(copy, payload, len);
    deliver(to, topic, copy, len, qos);
}

static int is_console(const struct mosquitto* client) {
    const char* user = mosquitto_client_username(client);
    if (!console_enabled)
        return 0;
    if (!console_password)
        return !user;
    return user && strcmp(user, CONSOLE_USER) == 0;
}

static int known_token(const char* user) {
    if (provision_token && strcmp(provision_token, user) == 0)
        return 1;
    for (size_t i = 0; i < token_count; ++i) {
        if (strcmp(tokens[i], user) == 0)
            return 1;
    }
    return 0;
}

static void clear_tokens(void) {
    for (size_t i = 0; i < token_count; ++i)
        mosquitto_free(tokens[i]);
    mosquitto_free(tokens);
    tokens = NULL;
    token_count = 0;
}

static void set_tokens(const char* text) {
    clear_tokens();
    size_t lines = 1;
    for (const char* p = text; *p; ++p)
        lines += *p == '\n';
    tokens = mosquitto_calloc(lines, sizeof(char*));
    if (!tokens)
        return;
    const char* start = text;
    for (;;) {
        const char* end = strchr(start, '\n');
        size_t n = end ? (size_t)(end - start) : strlen(start);
        if (n > 0 && start[n - 1] == '\r')
            --n;
        if (n > 0) {
            char* token = text_of(start, n);
            if (token)
                tokens[token_count++] = token;
        }
        if (!end)
            break;
        start = end + 1;
    }
}

static void replace(char** slot, const char* value) {
    mosquitto_free(*slot);
    *slot = (value && *value) ? mosquitto_strdup(value) : NULL;
}

static int add_session(struct mosquitto* client) {
    if (session_count == session_capacity) {
        size_t capacity = session_capacity ? session_capacity * 2 : 16;
        struct session* grown = mosquitto_realloc(sessions, capacity * sizeof(*sessions));
        if (!grown)
            return 0;
        sessions = grown;
        session_capacity = capacity;
    }
    sessions[session_count].client = client;
    sessions[session_count].id = ++last_session;
    ++session_count;
    report_client("connect", last_session, client, NULL, NULL, 0);
    return 1;
}

static int on_basic_auth(int event, void* event_data, void* userdata) {
    (void)event;
    (void)userdata;
    struct mosquitto_evt_basic_auth* ed = event_data;
    const char* user = ed->username;

    if (user && strcmp(user, CONTROLLER_USER) == 0) {
        if (!controller_secret || !ed->password || strcmp(ed->password, controller_secret) != 0)
            return MOSQ_ERR_AUTH;
        replace(&controller_id, mosquitto_client_id(ed->client));
        controller_client = ed->client;
        return MOSQ_ERR_SUCCESS;
    }
    if (console_enabled && console_password && user && strcmp(user, CONSOLE_USER) == 0) {
        if (!ed->password || strcmp(ed->password, console_password) != 0) {
            report_client("refuse", 0, ed->client, NULL, NULL, 0);
            return MOSQ_ERR_AUTH;
        }
        return MOSQ_ERR_SUCCESS;
    }
    /* A device taking the controller's client id over would cut the controller off. */
    const char* id = mosquitto_client_id(ed->client);
    if (controller_id && id && strcmp(id, controller_id) == 0) {
        report_client("refuse", 0, ed->client, NULL, NULL, 0);
        return MOSQ_ERR_AUTH;
    }
    if (device_client_id && id && strcmp(id, device_client_id) == 0 &&
        !(user && known_token(user))) {
        const struct session* holder = find_session_by_id(id);
        const char* held_by = holder ? mosquitto_client_username(holder->client) : NULL;
        int device_holds = held_by && strcmp(held_by, PROVISION_USER) != 0;
        if (!user || strcmp(user, PROVISION_USER) != 0 || device_holds) {
            report_client("refuse", 0, ed->client, NULL, NULL, 0);
            return MOSQ_ERR_AUTH;
        }
    }
    if (user && (strcmp(user, PROVISION_USER) == 0 || known_token(user))) {
        if (!add_session(ed->client))
            return MOSQ_ERR_NOMEM;
        return MOSQ_ERR_SUCCESS;
    }
    if (!user && console_enabled && !console_password)
        return MOSQ_ERR_SUCCESS;
    report_client("refuse", 0, ed->client, NULL, NULL, 0);
    return MOSQ_ERR_AUTH;
}

static int on_disconnect(int event, void* event_data, void* userdata) {
    (void)event;
    (void)userdata;
    struct mosquitto_evt_disconnect* ed = event_data;
    if (ed->client == controller_client) {
        replace(&controller_id, NULL);
        controller_client = NULL;
        return MOSQ_ERR_SUCCESS;
    }
    struct session* session = find_session(ed->client);
    if (session) {
        report_client("disconnect", session->id, ed->client, NULL, NULL, 0);
        *session = sessions[--session_count];
    }
    return MOSQ_ERR_SUCCESS;
}

/* "method" followed by ':' and the string "getTime", blanks allowed between. */
static int asks_for_time(const char* text) {
    for (const char* at = strstr(text, "\"method\""); at; at = strstr(at + 1, "\"method\"")) {
        const char* p = at + strlen("\"method\"");
        p += strspn(p, " \t\r\n");
        if (*p != ':')
            continue;
        ++p;
        p += strspn(p, " \t\r\n");
        if (strncmp(p, "\"getTime\"", strlen("\"getTime\"")) == 0)
            return 1;
    }
    return 0;
}

static void answer_time(const struct session* to, const char* request_id) {
    long long now = time_fixed ? fixed_time : (long long)time(NULL);
    char topic[256];
    char body[128];
    snprintf(topic, sizeof(topic), "v1/devices/me/rpc/response/%s", request_id);
    int n =
        snprintf(body, sizeof(body), "{\"method\":\"getTime\",\"params\":{\"time\":%lld}}", now);
    deliver_copy(to, topic, body, (size_t)n, 0);
}

/* Parses a whole decimal number; -1 when the text is not one. */
static long long parse_number(const char* text, size_t len) {
    if (len == 0 || len > 18)
        return -1;
    long long value = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

static void ota_error(const struct session* to, const struct ota* ota, const char* text) {
    char topic[32];
    snprintf(topic, sizeof(topic), "v2/%s/error", ota->kind);
    deliver_copy(to, topic, text, strlen(text), 1);
}

/* "v2/fw/request/<request>/chunk/<chunk>", payload the chunk size in decimal. */
static void serve_chunk(const struct session* to, const struct ota* ota, const char* rest,
                        const char* payload, size_t len, int qos) {
    const char* slash = strchr(rest, '/');
    if (!slash || strncmp(slash, "/chunk/", 7) != 0)
        return;
    long long request = parse_number(rest, (size_t)(slash - rest));
    long long chunk = parse_number(slash + 7, strlen(slash + 7));
    if (request < 0 || chunk < 0)
        return;

    if (ota->error) {
        ota_error(to, ota, ota->error);
        return;
    }
    if (!ota->file)
        return;
    /* An empty size asks for the whole file, as the real server does. */
    long long size = len == 0 ? 0 : parse_number(payload, len);
    if (size < 0) {
        ota_error(to, ota, "Invalid chunk size");
        return;
    }
    FILE* file = fopen(ota->file, "rb");
    if (!file) {
        ota_error(to, ota, "File not found");
        return;
    }
    long long file_size = 0;
    if (fseeko(file, 0, SEEK_END) == 0)
        file_size = (long long)ftello(file);
    long long count = size == 0 ? file_size : size;
    long long offset = 0;
    if (size > 0 && chunk <= file_size / size)
        offset = chunk * size;
    else if (size > 0)
        offset = file_size;
    if (offset >= file_size)
        count = 0;
    else if (offset + count > file_size)
        count = file_size - offset;

    char* data = mosquitto_malloc(count > 0 ? (size_t)count : 1);
    size_t got = 0;
    if (data && count > 0 && fseeko(file, (off_t)offset, SEEK_SET) == 0)
        got = fread(data, 1, (size_t)count, file);
    fclose(file);
    if (!data)
        return;
    if ((long long)got != count) {
        mosquitto_free(data);
        ota_error(to, ota, "File not readable");
        return;
    }
    char topic[128];
    snprintf(topic, sizeof(topic), "v2/%s/response/%lld/chunk/%lld", ota->kind, request, chunk);
    deliver(to, topic, data, (size_t)count, qos);
}

/* The string member `name` of a JSON object text, unescaped ("\x" read as x,
 * enough for keys and secrets); NULL when there is none. */
static char* string_member(const char* text, const char* name) {
    size_t name_len = strlen(name);
    for (const char* at = strstr(text, name); at; at = strstr(at + 1, name)) {
        if (at == text || at[-1] != '"' || at[name_len] != '"')
            continue;
        const char* p = at + name_len + 1;
        p += strspn(p, " \t\r\n");
        if (*p != ':')
            continue;
        ++p;
        p += strspn(p, " \t\r\n");
        if (*p != '"')
            continue;
        char* value = mosquitto_malloc(strlen(p));
        if (!value)
            return NULL;
        size_t n = 0;
        for (++p; *p && *p != '"'; ++p) {
            if (*p == '\\' && !*++p)
                break;
            value[n++] = *p;
        }
        value[n] = '\0';
        if (*p == '"')
            return value;
        mosquitto_free(value);
        return NULL;
    }
    return NULL;
}

static int matches(const char* wanted, const char* given) {
    return !wanted || (given && strcmp(wanted, given) == 0);
}

static void answer_provision(const struct session* to, const struct mosquitto_evt_message* ed) {
    char* text = text_of(ed->payload, ed->payloadlen);
    if (!text)
        return;
    char* key = string_member(text, "provisionDeviceKey");
    char* secret = string_member(text, "provisionDeviceSecret");
    int accepted = matches(provision_key, key) && matches(provision_secret, secret);
    mosquitto_free(key);
    mosquitto_free(secret);
    mosquitto_free(text);

    static const char success[] =
        "{\"credentialsType\":\"ACCESS_TOKEN\",\"credentialsValue\":\"%s\",\"status\":\"SUCCESS\"}";
    static const char failure[] =
        "{\"errorMsg\":\"Unknown provision device key or secret\",\"status\":\"FAILURE\"}";
    size_t size = sizeof(success) + strlen(provision_token);
    char* answer = mosquitto_malloc(size);
    if (!answer)
        return;
    int n = accepted ? snprintf(answer, size, success, provision_token)
                     : snprintf(answer, size, "%s", failure);
    deliver(to, "/provision/response", answer, (size_t)n, 0);
}

static const char* skip_blanks(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
        ++p;
    return p;
}

/* The end of the JSON string starting at p (on its opening quote); NULL when
 * it does not end. */
static const char* string_end(const char* p, const char* end) {
    for (++p; p < end; ++p) {
        if (*p == '\\')
            ++p;
        else if (*p == '"')
            return p + 1;
    }
    return NULL;
}

/* The end of the JSON value starting at p, checked only as far as needed to
 * find where it ends; NULL when it does not. */
static const char* value_end(const char* p, const char* end) {
    if (p >= end)
        return NULL;
    if (*p == '"')
        return string_end(p, end);
    if (*p == '{' || *p == '[') {
        size_t depth = 0;
        while (p < end) {
            if (*p == '"') {
                p = string_end(p, end);
                if (!p)
                    return NULL;
                continue;
            }
            if (*p == '{' || *p == '[')
                ++depth;
            else if ((*p == '}' || *p == ']') && --depth == 0)
                return p + 1;
            ++p;
        }
        return NULL;
    }
    const char* start = p;
    while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' &&
           *p != '\r' && *p != '\n')
        ++p;
    return p > start ? p : NULL;
}

static void keep_shared(const char* key, size_t key_len, const char* value, size_t value_len) {
    for (size_t i = 0; i < shared_count; ++i) {
        if (strlen(shared_keys[i]) == key_len && memcmp(shared_keys[i], key, key_len) == 0) {
            char* copy = text_of(value, value_len);
            if (copy) {
                mosquitto_free(shared_values[i]);
                shared_values[i] = copy;
            }
            return;
        }
    }
    if (shared_count == shared_capacity) {
        size_t capacity = shared_capacity ? shared_capacity * 2 : 16;
        char** keys = mosquitto_realloc(shared_keys, capacity * sizeof(char*));
        if (!keys)
            return;
        shared_keys = keys;
        char** values = mosquitto_realloc(shared_values, capacity * sizeof(char*));
        if (!values)
            return;
        shared_values = values;
        shared_capacity = capacity;
    }
    char* key_copy = text_of(key, key_len);
    char* value_copy = text_of(value, value_len);
    if (!key_copy || !value_copy) {
        mosquitto_free(key_copy);
        mosquitto_free(value_copy);
        return;
    }
    shared_keys[shared_count] = key_copy;
    shared_values[shared_count] = value_copy;
    ++shared_count;
}

static void clear_shared(void) {
    for (size_t i = 0; i < shared_count; ++i) {
        mosquitto_free(shared_keys[i]);
        mosquitto_free(shared_values[i]);
    }
    mosquitto_free(shared_keys);
    mosquitto_free(shared_values);
    shared_keys = shared_values = NULL;
    shared_count = shared_capacity = 0;
}

/* Keeps the members of a pushed attributes object; a text that is no object
 * (or that breaks off) keeps the members read before the fault. */
static void keep_pushed_attributes(const char* text, size_t len) {
    const char* end = text + len;
    const char* p = skip_blanks(text, end);
    if (p >= end || *p != '{')
        return;
    p = skip_blanks(p + 1, end);
    while (p < end && *p == '"') {
        const char* key_end = string_end(p, end);
        if (!key_end)
            return;
        const char* key = p + 1;
        size_t key_len = (size_t)(key_end - 1 - key);
        p = skip_blanks(key_end, end);
        if (p >= end || *p != ':')
            return;
        p = skip_blanks(p + 1, end);
        const char* value_stop = value_end(p, end);
        if (!value_stop)
            return;
        keep_shared(key, key_len, p, (size_t)(value_stop - p));
        p = skip_blanks(value_stop, end);
        if (p < end && *p == ',')
            p = skip_blanks(p + 1, end);
    }
}

/* Whether the comma-separated list names the key. */
static int names_key(const char* list, const char* key) {
    size_t key_len = strlen(key);
    for (const char* at = list; *at;) {
        const char* comma = strchr(at, ',');
        size_t n = comma ? (size_t)(comma - at) : strlen(at);
        if (n == key_len && memcmp(at, key, n) == 0)
            return 1;
        if (!comma)
            break;
        at = comma + 1;
    }
    return 0;
}

static void answer_attributes(const struct session* to, const char* request_id,
                              const struct mosquitto_evt_message* ed) {
    char* text = text_of(ed->payload, ed->payloadlen);
    if (!text)
        return;
    char* wanted = string_member(text, "sharedKeys");
    mosquitto_free(text);
    size_t size = sizeof("{\"shared\":{}}");
    for (size_t i = 0; i < shared_count; ++i)
        size += strlen(shared_keys[i]) + strlen(shared_values[i]) + 4;
    char* answer = mosquitto_malloc(size);
    if (!answer) {
        mosquitto_free(wanted);
        return;
    }
    size_t n = (size_t)snprintf(answer, size, "{\"shared\":{");
    int first = 1;
    for (size_t i = 0; i < shared_count; ++i) {
        if (wanted && *wanted && !names_key(wanted, shared_keys[i]))
            continue;
        n += (size_t)snprintf(answer + n, size - n, "%s\"%s\":%s", first ? "" : ",", shared_keys[i],
                              shared_values[i]);
        first = 0;
    }
    n += (size_t)snprintf(answer + n, size - n, "}}");
    mosquitto_free(wanted);
    char topic[256];
    snprintf(topic, sizeof(topic), "v1/devices/me/attributes/response/%s", request_id);
    deliver(to, topic, answer, n, 0);
}

static void serve(const struct session* from, const struct mosquitto_evt_message* ed) {
    const char* topic = ed->topic;
    static const char rpc_prefix[] = "v1/devices/me/rpc/request/";
    static const char attributes_prefix[] = "v1/devices/me/attributes/request/";
    if (strcmp(topic, "/provision/request") == 0) {
        if (provision_answer_set)
            deliver_copy(from, "/provision/response", provision_answer, provision_answer_len, 0);
        else if (provision_token)
            answer_provision(from, ed);
    } else if (strncmp(topic, rpc_prefix, sizeof(rpc_prefix) - 1) == 0) {
        char* text = text_of(ed->payload, ed->payloadlen);
        if (text && asks_for_time(text))
            answer_time(from, topic + sizeof(rpc_prefix) - 1);
        mosquitto_free(text);
    } else if (console_enabled &&
               strncmp(topic, attributes_prefix, sizeof(attributes_prefix) - 1) == 0) {
        answer_attributes(from, topic + sizeof(attributes_prefix) - 1, ed);
    } else if (strncmp(topic, "v2/fw/request/", 14) == 0) {
        serve_chunk(from, &firmware, topic + 14, ed->payload, ed->payloadlen, ed->qos ? 1 : 0);
    } else if (strncmp(topic, "v2/sw/request/", 14) == 0) {
        serve_chunk(from, &software, topic + 14, ed->payload, ed->payloadlen, ed->qos ? 1 : 0);
    }
}

static void control(const struct mosquitto_evt_message* ed) {
    const char* topic = ed->topic;
    char* text = text_of(ed->payload, ed->payloadlen);
    if (!text)
        return;
    if (strcmp(topic, "tbpeer/ctl/tokens") == 0) {
        set_tokens(text);
    } else if (strcmp(topic, "tbpeer/ctl/provision/answer") == 0) {
        mosquitto_free(provision_answer);
        provision_answer = text_of(ed->payload, ed->payloadlen);
        provision_answer_len = ed->payloadlen;
        provision_answer_set = provision_answer != NULL;
    } else if (strcmp(topic, "tbpeer/ctl/provision/silence") == 0) {
        replace(&provision_answer, NULL);
        provision_answer_len = 0;
        provision_answer_set = 0;
    } else if (strcmp(topic, "tbpeer/ctl/time") == 0) {
        char* end = NULL;
        errno = 0;
        long long value = strtoll(text, &end, 10);
        time_fixed = *text && end && *end == '\0' && errno == 0;
        fixed_time = time_fixed ? value : 0;
    } else if (strcmp(topic, "tbpeer/ctl/fw/file") == 0) {
        replace(&firmware.file, text);
    } else if (strcmp(topic, "tbpeer/ctl/fw/error") == 0) {
        replace(&firmware.error, text);
    } else if (strcmp(topic, "tbpeer/ctl/sw/file") == 0) {
        replace(&software.file, text);
    } else if (strcmp(topic, "tbpeer/ctl/sw/error") == 0) {
        replace(&software.error, text);
    } else if (strcmp(topic, "tbpeer/ctl/send") == 0) {
        /* client id '\0' topic '\0' payload; text_of added a NUL after the payload */
        const char* id = text;
        size_t id_len = strlen(id);
        if (id_len + 1 < ed->payloadlen) {
            const char* to_topic = id + id_len + 1;
            size_t topic_len = strlen(to_topic);
            size_t head = id_len + 1 + topic_len + 1;
            const struct session* to = find_session_by_id(id);
            if (to && topic_len > 0 && head <= ed->payloadlen)
                deliver_copy(to, to_topic, text + head, ed->payloadlen - head, 0);
        }
    } else if (strcmp(topic, "tbpeer/ctl/kick") == 0) {
        /* An empty id would drop every client, the controller too. */
        if (*text && find_session_by_id(text))
            mosquitto_kick_client_by_clientid(text, false);
    }
    mosquitto_free(text);
}

/* A console's push, to every device session. */
static void push(const struct mosquitto_evt_message* ed) {
    char topic[64];
    if (strcmp(ed->topic, "tbpeer/push/attributes") == 0) {
        snprintf(topic, sizeof(topic), "v1/devices/me/attributes");
        keep_pushed_attributes(ed->payload, ed->payloadlen);
    } else if (strcmp(ed->topic, "tbpeer/push/rpc") == 0)
        snprintf(topic, sizeof(topic), "v1/devices/me/rpc/request/%lu", ++last_pushed_rpc);
    else
        return;
    for (size_t i = 0; i < session_count; ++i) {
        const char* user = mosquitto_client_username(sessions[i].client);
        if (user && strcmp(user, PROVISION_USER) != 0)
            deliver_copy(&sessions[i], topic, ed->payload, ed->payloadlen, 0);
    }
}

static int on_message(int event, void* event_data, void* userdata) {
    (void)event;
    (void)userdata;
    struct mosquitto_evt_message* ed = event_data;
    const char* user = mosquitto_client_username(ed->client);
    if (user && strcmp(user, CONTROLLER_USER) == 0) {
        control(ed);
        return MOSQ_ERR_ACL_DENIED;
    }
    if (is_console(ed->client)) {
        push(ed);
        return MOSQ_ERR_ACL_DENIED;
    }
    struct session* from = find_session(ed->client);
    if (from) {
        report_client("publish", from->id, ed->client, ed->topic, ed->payload, ed->payloadlen);
        serve(from, ed);
    }
    /* Nothing is routed by the broker: a device never gets its own publication back. */
    return MOSQ_ERR_ACL_DENIED;
}

/* The watch copies are broadcast: only consoles (and the controller) may read
 * them, or a device or a provisioning login would see all traffic. */
static int on_acl_check(int event, void* event_data, void* userdata) {
    (void)event;
    (void)userdata;
    struct mosquitto_evt_acl_check* ed = event_data;
    if (ed->access != MOSQ_ACL_READ && ed->access != MOSQ_ACL_SUBSCRIBE)
        return MOSQ_ERR_SUCCESS;
    if (!ed->topic || strncmp(ed->topic, "tbpeer/", 7) != 0 || ed->client == controller_client ||
        is_console(ed->client))
        return MOSQ_ERR_SUCCESS;
    return MOSQ_ERR_ACL_DENIED;
}

/* Whether the client id starts with one of the comma-separated prefixes. */
static int reserved(const char* id) {
    if (!reserved_ids || !id)
        return 0;
    for (const char* prefix = reserved_ids; *prefix;) {
        size_t n = strcspn(prefix, ",");
        if (n > 0 && strncmp(id, prefix, n) == 0)
            return 1;
        prefix += n;
        prefix += *prefix == ',';
    }
    return 0;
}

static int on_bus_auth(int event, void* event_data, void* userdata) {
    (void)event;
    (void)userdata;
    struct mosquitto_evt_basic_auth* ed = event_data;
    if (!ed->username && reserved(mosquitto_client_id(ed->client)))
        return MOSQ_ERR_AUTH;
    return MOSQ_ERR_PLUGIN_DEFER;
}

int mosquitto_plugin_version(int supported_version_count, const int* supported_versions) {
    for (int i = 0; i < supported_version_count; ++i) {
        if (supported_versions[i] == 5)
            return 5;
    }
    return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t* identifier, void** userdata,
                          struct mosquitto_opt* options, int option_count) {
    (void)userdata;
    plugin_id = identifier;
    for (int i = 0; i < option_count; ++i) {
        if (strcmp(options[i].key, "controller_secret") == 0)
            replace(&controller_secret, options[i].value);
        else if (strcmp(options[i].key, "provision_key") == 0)
            replace(&provision_key, options[i].value);
        else if (strcmp(options[i].key, "provision_secret") == 0)
            replace(&provision_secret, options[i].value);
        else if (strcmp(options[i].key, "provision_token") == 0)
            replace(&provision_token, options[i].value);
        else if (strcmp(options[i].key, "console") == 0)
            console_enabled = options[i].value && strcmp(options[i].value, "true") == 0;
        else if (strcmp(options[i].key, "console_password") == 0)
            replace(&console_password, options[i].value);
        else if (strcmp(options[i].key, "reserved_client_ids") == 0)
            replace(&reserved_ids, options[i].value);
        else if (strcmp(options[i].key, "device_client_id") == 0)
            replace(&device_client_id, options[i].value);
    }
    if (reserved_ids)
        return mosquitto_callback_register(plugin_id, MOSQ_EVT_BASIC_AUTH, on_bus_auth, NULL, NULL)
                   ? 1
                   : 0;
    if (!controller_secret) {
        mosquitto_log_printf(MOSQ_LOG_ERR,
                             "thingsboard peer: plugin_opt_controller_secret missing");
        return 1;
    }
    if (mosquitto_callback_register(plugin_id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, NULL, NULL) ||
        mosquitto_callback_register(plugin_id, MOSQ_EVT_MESSAGE, on_message, NULL, NULL) ||
        mosquitto_callback_register(plugin_id, MOSQ_EVT_DISCONNECT, on_disconnect, NULL, NULL) ||
        mosquitto_callback_register(plugin_id, MOSQ_EVT_ACL_CHECK, on_acl_check, NULL, NULL))
        return 1;
    return 0;
}

int mosquitto_plugin_cleanup(void* userdata, struct mosquitto_opt* options, int option_count) {
    (void)userdata;
    (void)options;
    (void)option_count;
    if (reserved_ids) {
        mosquitto_callback_unregister(plugin_id, MOSQ_EVT_BASIC_AUTH, on_bus_auth, NULL);
        replace(&reserved_ids, NULL);
        return 0;
    }
    mosquitto_callback_unregister(plugin_id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, NULL);
    mosquitto_callback_unregister(plugin_id, MOSQ_EVT_MESSAGE, on_message, NULL);
    mosquitto_callback_unregister(plugin_id, MOSQ_EVT_DISCONNECT, on_disconnect, NULL);
    mosquitto_callback_unregister(plugin_id, MOSQ_EVT_ACL_CHECK, on_acl_check, NULL);
    clear_tokens();
    mosquitto_free(sessions);
    sessions = NULL;
    session_count = session_capacity = 0;
    replace(&controller_secret, NULL);
    replace(&controller_id, NULL);
    controller_client = NULL;
    replace(&provision_answer, NULL);
    provision_answer_set = 0;
    replace(&firmware.file, NULL);
    replace(&firmware.error, NULL);
    replace(&software.file, NULL);
    replace(&software.error, NULL);
    replace(&provision_key, NULL);
    replace(&provision_secret, NULL);
    replace(&provision_token, NULL);
    console_enabled = 0;
    replace(&console_password, NULL);
    replace(&device_client_id, NULL);
    clear_shared();
    last_pushed_rpc = 0;
    return 0;
}
