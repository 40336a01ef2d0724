/* Load generator and counter for the forwarding benchmark (bench/README.md).
 *
 *   mqtt_load pub PORT TOPIC COUNT RATE [WAKE_MS]
 *       With WAKE_MS, first publishes {"v": 0} every 10 ms for WAKE_MS: the
 *       MQTT library's receive thread sleeps 100 ms after each second without
 *       a packet, and a load starting in that sleep would reach the path as
 *       one burst (counters ignore these messages, they carry no send time).
 *       Then publishes COUNT messages {"v": T} at QoS 0 on 127.0.0.1:PORT, paced at
 *       RATE messages/s (0: as fast as the socket takes them). T is the send
 *       time in microseconds of CLOCK_MONOTONIC plus 10^15, so that it always
 *       has 16 digits and every forwarded message has the same size, kept
 *       strictly increasing so that every value differs. Prints
 *       "sent N first_us last_us" (times without the offset).
 *   mqtt_load sub PORT TOPIC EXPECT QUIET_MS
 *       Subscribes, prints "ready" once the broker acknowledged, then counts
 *       arrivals until EXPECT arrived, or QUIET_MS passed without one after the
 *       first, or SIGTERM. Prints "received N first_us last_us p50 p90 p99 max"
 *       with the latencies (arrival minus T) in microseconds. Only messages
 *       that carry a send time count.
 *   mqtt_load stalls SECONDS
 *       Sleeps 1 ms at a time for SECONDS and prints "stalls max_us n10 n20
 *       n50": the longest oversleep and how many passed 10, 20 and 50 ms. On
 *       an idle machine that is how long any thread can be held up without
 *       having done anything, and what a queue must bridge.
 *   mqtt_load req PORT REQUEST_TOPIC RESPONSE_TOPIC TIMEOUT_MS
 *       Subscribes RESPONSE_TOPIC, publishes "{}" on REQUEST_TOPIC and prints
 *       the payload of the first message on RESPONSE_TOPIC (exit code 1 when
 *       none came within TIMEOUT_MS).
 *
 * It speaks the few MQTT 3.1.1 packets it needs itself, so that the messages
 * due at one moment leave in one write and arrivals are read in large blocks:
 * a client library's write and reads per packet would cap the rate below what
 * a broker bridges. Everything is on the loopback; nothing here runs for ever.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t g_stop = 0;

/* Added to every send time, so that it has 16 digits for 285 years of uptime. */
#define SEND_TIME_OFFSET 1000000000000000LL

static void on_term(int sig) {
    (void)sig;
    g_stop = 1;
}

static long long now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static void fail(const char* what) {
    fprintf(stderr, "mqtt_load: %s: %s\n", what, errno ? strerror(errno) : "protocol");
    exit(2);
}

static void write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write");
        }
        data += n;
        size -= (size_t)n;
    }
}

static void read_exact(int fd, unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = read(fd, data, size);
        if (n == 0)
            fail("broker closed");
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("read");
        }
        data += n;
        size -= (size_t)n;
    }
}

static size_t put_length(unsigned char* out, size_t length) {
    size_t i = 0;
    do {
        unsigned char byte = length % 128;
        length /= 128;
        out[i++] = byte | (length ? 0x80 : 0);
    } while (length);
    return i;
}

static size_t put_string(unsigned char* out, const char* text, size_t size) {
    out[0] = (unsigned char)(size >> 8);
    out[1] = (unsigned char)(size & 0xff);
    memcpy(out + 2, text, size);
    return size + 2;
}

/* TCP to the broker, CONNECT with keep-alive 0 (no pings), CONNACK read. */
static int open_session(int port, const char* id) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        fail("socket");
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0)
        fail("connect");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    unsigned char body[128], packet[140];
    size_t n = put_string(body, "MQTT", 4);
    body[n++] = 4;    /* 3.1.1 */
    body[n++] = 0x02; /* clean session */
    body[n++] = 0;    /* keep-alive 0 */
    body[n++] = 0;
    n += put_string(body + n, id, strlen(id));
    size_t p = 0;
    packet[p++] = 0x10;
    p += put_length(packet + p, n);
    memcpy(packet + p, body, n);
    write_all(fd, packet, p + n);
    unsigned char ack[4];
    read_exact(fd, ack, 4);
    if (ack[0] != 0x20 || ack[3] != 0)
        fail("CONNACK refused");
    return fd;
}

static void close_session(int fd) {
    static const unsigned char disconnect[2] = {0xe0, 0};
    write_all(fd, disconnect, 2);
    close(fd);
}

/* A QoS 0 PUBLISH of `payload` at `out`; returns its size. */
static size_t put_publish(unsigned char* out, const char* topic, size_t topic_size,
                          const char* payload, size_t length) {
    size_t used = 0;
    out[used++] = 0x30;
    used += put_length(out + used, topic_size + 2 + length);
    used += put_string(out + used, topic, topic_size);
    memcpy(out + used, payload, length);
    return used + length;
}

static int run_pub(int port, const char* topic, long count, long rate, long wake_ms) {
    char id[64];
    snprintf(id, sizeof(id), "bench-pub-%d", (int)getpid());
    int fd = open_session(port, id);
    const size_t topic_size = strlen(topic);
    /* Up to this many messages leave in one write when the pace allows. */
    enum { kBatch = 256 };
    unsigned char* buffer = malloc(kBatch * (topic_size + 64));
    if (!buffer)
        fail("malloc");
    static const char wake[] = "{\"v\": 0}";
    const size_t wake_size = put_publish(buffer, topic, topic_size, wake, sizeof(wake) - 1);
    for (long waited = 0; waited < wake_ms && !g_stop; waited += 10) {
        write_all(fd, buffer, wake_size);
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, NULL);
    }
    long long t0 = now_us();
    long long first = 0, last = 0;
    long sent = 0;
    while (sent < count && !g_stop) {
        long due = count; /* how many should have left by now */
        if (rate > 0) {
            long long elapsed = now_us() - t0;
            due = (long)(elapsed * rate / 1000000LL) + 1;
            if (due > count)
                due = count;
            if (due <= sent) {
                long long next = t0 + (long long)sent * 1000000LL / rate;
                long long wait = next - now_us();
                if (wait > 0) {
                    struct timespec ts = {wait / 1000000LL, (wait % 1000000LL) * 1000};
                    nanosleep(&ts, NULL);
                }
                continue;
            }
        }
        size_t used = 0;
        for (int i = 0; i < kBatch && sent < due; ++i, ++sent) {
            long long us = now_us();
            if (us <= last)
                us = last + 1;
            last = us;
            if (!first)
                first = us;
            char payload[48];
            int length = snprintf(payload, sizeof(payload), "{\"v\": %lld}", us + SEND_TIME_OFFSET);
            used += put_publish(buffer + used, topic, topic_size, payload, (size_t)length);
        }
        write_all(fd, buffer, used);
    }
    close_session(fd);
    free(buffer);
    printf("sent %ld %lld %lld\n", sent, first, last);
    return 0;
}

static int compare(const void* a, const void* b) {
    long long x = *(const long long*)a, y = *(const long long*)b;
    return (x > y) - (x < y);
}

static long long pct(const long long* v, long n, double p) {
    if (n == 0)
        return -1;
    return v[(long)(p * (double)(n - 1) + 0.5)];
}

static void subscribe(int fd, const char* topic) {
    unsigned char packet[512];
    size_t topic_size = strlen(topic);
    if (topic_size > 400)
        fail("topic too long");
    size_t body = 2 + 2 + topic_size + 1;
    size_t p = 0;
    packet[p++] = 0x82;
    p += put_length(packet + p, body);
    packet[p++] = 0;
    packet[p++] = 1; /* packet id */
    p += put_string(packet + p, topic, topic_size);
    packet[p++] = 0; /* QoS 0 */
    write_all(fd, packet, p);
    unsigned char ack[5];
    read_exact(fd, ack, 5);
    if (ack[0] != 0x90 || ack[4] > 2)
        fail("SUBACK refused");
}

/* One whole packet at `at` of the first `have` bytes (type, remaining length,
 * body): 1 with the body's offset and length, 0 while it is incomplete. */
static int whole_packet(const unsigned char* buf, size_t have, size_t at, size_t* body,
                        size_t* length) {
    size_t q = at + 1, shift = 0;
    *length = 0;
    while (q < have && q - at <= 4) {
        *length |= (size_t)(buf[q] & 0x7f) << shift;
        shift += 7;
        if (!(buf[q++] & 0x80)) {
            *body = q;
            return have - q >= *length;
        }
    }
    return 0;
}

static int run_sub(int port, const char* topic, long expect, long quiet_ms) {
    char id[64];
    snprintf(id, sizeof(id), "bench-sub-%d", (int)getpid());
    int fd = open_session(port, id);
    subscribe(fd, topic);
    printf("ready\n");
    fflush(stdout);

    long long* latencies = calloc((size_t)expect + 1, sizeof(long long));
    size_t cap = 1 << 20, have = 0;
    unsigned char* buf = malloc(cap);
    if (!latencies || !buf)
        fail("malloc");
    long count = 0, nlat = 0;
    long long first = 0, lastArrival = 0;
    struct pollfd pfd = {fd, POLLIN, 0};
    while (!g_stop && count < expect) {
        int timeout = first ? (int)quiet_ms : 1000;
        int ready = poll(&pfd, 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            if (first)
                break; /* quiet: the rest is lost */
            continue;
        }
        ssize_t n = read(fd, buf + have, cap - have);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            fprintf(stderr, "mqtt_load: broker closed the subscription\n");
            break;
        }
        long long now = now_us();
        have += (size_t)n;
        size_t at = 0;
        for (;;) {
            size_t q, length;
            if (!whole_packet(buf, have, at, &q, &length))
                break;
            if ((buf[at] & 0xf0) == 0x30 && length >= 2) {
                size_t tl = ((size_t)buf[q] << 8) | buf[q + 1];
                size_t skip = 2 + tl + (((buf[at] >> 1) & 3) ? 2 : 0);
                /* {"v": T} from the device, {"value":T} from the daemon; what
                 * else the daemon sends on the topic (its network counters
                 * once a minute) is not the load's. */
                long long sentAt = 0;
                if (skip < length) {
                    const unsigned char* payload = buf + q + skip;
                    const void* colon = memchr(payload, ':', length - skip);
                    if (colon)
                        sentAt = strtoll((const char*)colon + 1, NULL, 10) - SEND_TIME_OFFSET;
                }
                if (sentAt > 0 && sentAt <= now) {
                    if (!first)
                        first = now;
                    lastArrival = now;
                    ++count;
                    if (nlat < expect)
                        latencies[nlat++] = now - sentAt;
                }
            }
            at = q + length;
        }
        memmove(buf, buf + at, have - at);
        have -= at;
        if (have == cap)
            fail("packet larger than the buffer");
    }
    close_session(fd);
    qsort(latencies, (size_t)nlat, sizeof(long long), compare);
    printf("received %ld %lld %lld %lld %lld %lld %lld\n", count, first, lastArrival,
           pct(latencies, nlat, 0.50), pct(latencies, nlat, 0.90), pct(latencies, nlat, 0.99),
           nlat ? latencies[nlat - 1] : -1);
    free(latencies);
    free(buf);
    return 0;
}

static int run_req(int port, const char* request, const char* response, long timeout_ms) {
    char id[64];
    snprintf(id, sizeof(id), "bench-req-%d", (int)getpid());
    int fd = open_session(port, id);
    subscribe(fd, response);
    unsigned char packet[512];
    size_t topic_size = strlen(request), p = 0;
    if (topic_size > 400)
        fail("topic too long");
    packet[p++] = 0x30;
    p += put_length(packet + p, topic_size + 2 + 2);
    p += put_string(packet + p, request, topic_size);
    packet[p++] = '{';
    packet[p++] = '}';
    write_all(fd, packet, p);

    size_t cap = 1 << 16, have = 0;
    unsigned char* buf = malloc(cap);
    if (!buf)
        fail("malloc");
    long long deadline = now_us() + timeout_ms * 1000LL;
    struct pollfd pfd = {fd, POLLIN, 0};
    int found = 0;
    while (!found && !g_stop) {
        long long left = (deadline - now_us()) / 1000;
        if (left <= 0)
            break;
        int ready = poll(&pfd, 1, (int)left);
        if (ready <= 0)
            continue;
        ssize_t n = read(fd, buf + have, cap - have);
        if (n <= 0)
            break;
        have += (size_t)n;
        size_t at = 0;
        for (;;) {
            size_t q, length;
            if (!whole_packet(buf, have, at, &q, &length))
                break;
            if ((buf[at] & 0xf0) == 0x30 && length >= 2) {
                size_t tl = ((size_t)buf[q] << 8) | buf[q + 1];
                size_t skip = 2 + tl + (((buf[at] >> 1) & 3) ? 2 : 0);
                if (tl == strlen(response) && memcmp(buf + q + 2, response, tl) == 0 &&
                    skip <= length) {
                    fwrite(buf + q + skip, 1, length - skip, stdout);
                    printf("\n");
                    found = 1;
                    break;
                }
            }
            at = q + length;
        }
        if (found)
            break;
        memmove(buf, buf + at, have - at);
        have -= at;
        if (have == cap)
            fail("packet larger than the buffer");
    }
    close_session(fd);
    free(buf);
    return found ? 0 : 1;
}

static int run_stalls(long seconds) {
    long long start = now_us(), prev = start, longest = 0;
    long over[3] = {0, 0, 0};
    const long long limits[3] = {10000, 20000, 50000};
    while (!g_stop && prev - start < seconds * 1000000LL) {
        struct timespec ts = {0, 1000000L};
        nanosleep(&ts, NULL);
        long long t = now_us(), late = t - prev - 1000;
        prev = t;
        if (late > longest)
            longest = late;
        for (int i = 0; i < 3; ++i)
            over[i] += late > limits[i];
    }
    printf("stalls %lld %ld %ld %ld\n", longest, over[0], over[1], over[2]);
    return 0;
}

int main(int argc, char** argv) {
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, NULL, _IOLBF, 0);
    if ((argc == 6 || argc == 7) && strcmp(argv[1], "pub") == 0)
        return run_pub(atoi(argv[2]), argv[3], atol(argv[4]), atol(argv[5]),
                       argc == 7 ? atol(argv[6]) : 0);
    if (argc == 6 && strcmp(argv[1], "sub") == 0)
        return run_sub(atoi(argv[2]), argv[3], atol(argv[4]), atol(argv[5]));
    if (argc == 3 && strcmp(argv[1], "stalls") == 0)
        return run_stalls(atol(argv[2]));
    if (argc == 6 && strcmp(argv[1], "req") == 0)
        return run_req(atoi(argv[2]), argv[3], argv[4], atol(argv[5]));
    fprintf(stderr,
            "usage: %s pub PORT TOPIC COUNT RATE [WAKE_MS] | sub PORT TOPIC EXPECT QUIET_MS"
            " | req PORT REQUEST_TOPIC RESPONSE_TOPIC TIMEOUT_MS | stalls SECONDS\n",
            argv[0]);
    return 2;
}
