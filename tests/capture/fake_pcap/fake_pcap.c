/* A scripted capture library: the entry points the capture calls, driven
 * by fake_pcap_set() and friends from the tests. Variants leave out
 * entry points:
 *   FAKE_PCAP_FULL        everything, including pcap_setbuff
 *   FAKE_PCAP_MINIMAL     no optional entry points (setbuff, version,
 *                         time-stamp lists, buffer size, immediate mode)
 *   FAKE_PCAP_NO_DATALINK no pcap_datalink (a required one)
 *   FAKE_PCAP_NO_CREATE   no pcap_create (the synchronized open) */
#include <pcap/pcap.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct pcap {
    int id;
};

/* Capture threads call in concurrently; every entry point holds this lock. */
static pthread_mutex_t fake_lock = PTHREAD_MUTEX_INITIALIZER;
static void fake_unlock(int* unused) {
    (void)unused;
    pthread_mutex_unlock(&fake_lock);
}
/* Holds the lock until the enclosing function returns, by whichever path, after its return value
   has been read. The mutex is not recursive, so a function using GUARD must not call another that
   does. */
#define GUARD                          \
    pthread_mutex_lock(&fake_lock);    \
    __attribute__((cleanup(fake_unlock))) int fake_guard_ = 0; \
    (void)fake_guard_

static struct {
    int hi, lo, host;
    int list_count;
    int list_values[80];
    int create_fails, open_live_fails;
    int snaplen_rc, promisc_rc, timeout_rc, tstamp_rc, buffer_rc, immediate_rc, activate_rc;
    int geterr_null;
    int devices_mode;
    int create_calls, open_live_calls, close_calls, activate_calls;
    int last_tstamp_type, buffer_size, immediate;
    int compile_rc, setfilter_rc, setnonblock_rc, stats_rc, endless, setfilter_calls, stats_received;
    int selectable, stats_calls;
} s;
static char last_filter[1024];

#define MAX_PACKETS 64
static struct {
    int rc;
    long sec, usec;
    unsigned len;
    unsigned char data[2048];
} packets[MAX_PACKETS];
/* A ring: packet_head is the next packet to deliver, and packet_count says how many wait from
   there on. */
static int packet_head, packet_count;
static struct pcap_pkthdr header;

/* Zero means success or off for the scripted results, so after the memset only the other defaults
   are set. The count in devices_out survives a reset, since it tracks lists that callers may still
   hold. */
void fake_pcap_reset(void) {
    GUARD;
    memset(&s, 0, sizeof s);
    s.hi = 2;
    s.lo = 1;
    s.host = 0;
    s.list_count = 1;
    s.list_values[0] = 0;
    /* 0 is a real type here (host), so -1 marks that no type has been set yet. */
    s.last_tstamp_type = -1;
    packet_head = packet_count = 0;
    last_filter[0] = 0;
}

/* Runs while the library is being loaded, so the defaults hold even before a test calls a control
   function. */
__attribute__((constructor)) static void fake_pcap_init(void) { fake_pcap_reset(); }

/* Compares the key with each field name, made into text by the #name in SLOT. An unknown key
   aborts the process, so a misspelt name cannot pass unnoticed. The caller must hold the lock
   while it uses the pointer. */
static int* slot(const char* key) {
#define SLOT(name) \
    if (strcmp(key, #name) == 0) return &s.name;
    SLOT(hi) SLOT(lo) SLOT(host) SLOT(list_count) SLOT(create_fails) SLOT(open_live_fails) SLOT(snaplen_rc)
    SLOT(promisc_rc) SLOT(timeout_rc) SLOT(tstamp_rc) SLOT(buffer_rc) SLOT(immediate_rc) SLOT(activate_rc)
    SLOT(geterr_null) SLOT(devices_mode) SLOT(create_calls) SLOT(open_live_calls) SLOT(close_calls)
    SLOT(activate_calls) SLOT(last_tstamp_type) SLOT(buffer_size) SLOT(immediate) SLOT(compile_rc)
    SLOT(setfilter_rc) SLOT(setnonblock_rc) SLOT(stats_rc) SLOT(endless) SLOT(setfilter_calls) SLOT(stats_received)
    SLOT(selectable) SLOT(stats_calls)
#undef SLOT
    abort();
}

void fake_pcap_set(const char* key, int value) {
    GUARD;
    *slot(key) = value;
}
int fake_pcap_get(const char* key) {
    GUARD;
    return *slot(key);
}
const char* fake_pcap_last_filter(void) { return last_filter; }

void fake_pcap_set_tstamp_list(int count, const int* values) {
    GUARD;
    /* The count is stored as given, even when negative or above 80; only the copy below is
       bounded. */
    s.list_count = count;
    for (int i = 0; values != NULL && i < count && i < 80; ++i) s.list_values[i] = values[i];
}

void fake_pcap_push_packet(int rc, long sec, long usec, const unsigned char* data, unsigned len) {
    GUARD;
    /* More than 64 waiting packets, or more than 2048 bytes in one, stops the process instead of
       dropping data the test relies on. */
    if (packet_count == MAX_PACKETS || len > sizeof packets[0].data) abort();
    /* With the head at 62 and 3 waiting, the new packet goes to 65 % 64 = slot 1. */
    int at = (packet_head + packet_count) % MAX_PACKETS;
    packets[at].rc = rc;
    packets[at].sec = sec;
    packets[at].usec = usec;
    packets[at].len = len;
    if (len) memcpy(packets[at].data, data, len);
    ++packet_count;
}

static struct pcap the_handle;
static char error_text[] = "fake failure";

/* Each successful open returns the same static handle, so closing frees nothing and a test can
   open again at will. */
static pcap_t* new_handle(void) { return &the_handle; }

/* Devices: eth0 with an address; lo (loopback, described); tun0; a device
 * without addresses; a name with an invalid UTF-8 byte. */
static struct sockaddr fake_address;
static struct pcap_addr address_node = {NULL, &fake_address, NULL, NULL, NULL};
static char n_eth0[] = "eth0", n_lo[] = "lo", d_lo[] = "Loopback device", n_tun0[] = "tun0", n_any[] = "any",
            d_any[] = "Pseudo-device that captures on all interfaces", n_bad[] = "bad\xff", d_empty[] = "";
/* Written last to first because each entry needs the address of the next; the list reads eth0, lo,
   tun0, any, bad. */
static pcap_if_t dev_bad = {NULL, n_bad, d_empty, &address_node, 0};
static pcap_if_t dev_any = {&dev_bad, n_any, d_any, NULL, 0};
static pcap_if_t dev_tun0 = {&dev_any, n_tun0, NULL, &address_node, 0};
static pcap_if_t dev_lo = {&dev_tun0, n_lo, d_lo, &address_node, PCAP_IF_LOOPBACK};
static pcap_if_t dev_eth0 = {&dev_lo, n_eth0, NULL, &address_node, 0};
static int devices_out;

int pcap_findalldevs(pcap_if_t** list, char* errbuf) {
    GUARD;
    if (s.devices_mode == 1) {
        strcpy(errbuf, "no permission");
        return -1;
    }
    if (s.devices_mode == 2) {
        *list = NULL;
        /* This empty result is not counted and must not be passed to pcap_freealldevs, which
           aborts on anything but the eth0 list. */
        return 0;
    }
    ++devices_out;
    *list = &dev_eth0;
    return 0;
}

void pcap_freealldevs(pcap_if_t* list) {
    GUARD;
    if (list != &dev_eth0) abort();
    --devices_out;
}

int fake_pcap_devices_out(void) {
    GUARD;
    return devices_out;
}

pcap_t* pcap_open_live(const char* device, int snaplen, int promisc, int to_ms, char* errbuf) {
    GUARD;
    (void)device;
    (void)snaplen;
    (void)promisc;
    (void)to_ms;
    ++s.open_live_calls;
    if (s.open_live_fails) {
        strcpy(errbuf, "no such device");
        return NULL;
    }
    return new_handle();
}

/* With "selectable" set, a descriptor that never becomes readable: the
 * capture thread then waits on it (and on its own wake-ups) instead of
 * pausing 10 ms after each empty read. */
int pcap_get_selectable_fd(pcap_t* p) {
    GUARD;
    (void)p;
    /* Made once and kept for the life of the library. The write end stays open, since closing it
       would make the read end report end of file and wake the waiter. */
    static int never_written[2] = {-1, -1};
    if (!s.selectable) return -1;
    if (never_written[0] < 0 && pipe(never_written) != 0) return -1;
    return never_written[0];
}

void pcap_close(pcap_t* p) {
    GUARD;
    (void)p;
    ++s.close_calls;
}

int pcap_next_ex(pcap_t* p, struct pcap_pkthdr** h, const u_char** data) {
    GUARD;
    (void)p;
    /* Scripted packets go first; the endless frame appears only once the ring is empty. */
    if (packet_count == 0 && s.endless) {
        /* An empty frame, delivered for ever: a link that never runs dry. */
        memset(&header, 0, sizeof header);
        *h = &header;
        *data = packets[0].data;
        return 1;
    }
    if (packet_count == 0) return 0;
    int at = packet_head;
    packet_head = (packet_head + 1) % MAX_PACKETS;
    --packet_count;
    /* A result other than 1 is used up like a packet but leaves *h and *data untouched. A pushed
       -1, say, is returned once and the next call moves on. */
    if (packets[at].rc != 1) return packets[at].rc;
    /* There is one header for the whole library, so the next delivered packet overwrites it. */
    header.ts.tv_sec = packets[at].sec;
    header.ts.tv_usec = packets[at].usec;
    header.caplen = packets[at].len;
    header.len = packets[at].len;
    *h = &header;
    *data = packets[at].data;
    return 1;
}

int pcap_compile(pcap_t* p, struct bpf_program* fp, const char* str, int optimize, bpf_u_int32 netmask) {
    GUARD;
    (void)p;
    (void)fp;
    (void)optimize;
    (void)netmask;
    if (s.compile_rc == 0) {
        strncpy(last_filter, str, sizeof last_filter - 1);
        /* strncpy adds no terminator when the text fills all 1023 bytes it may copy. */
        last_filter[sizeof last_filter - 1] = 0;
    }
    return s.compile_rc;
}
int pcap_setfilter(pcap_t* p, struct bpf_program* fp) {
    GUARD;
    (void)p;
    (void)fp;
    ++s.setfilter_calls;
    return s.setfilter_rc;
}
void pcap_freecode(struct bpf_program* fp) { (void)fp; }
int pcap_stats(pcap_t* p, struct pcap_stat* ps) {
    GUARD;
    (void)p;
    ++s.stats_calls;
    /* The figures are filled in even when stats_rc reports failure; received comes from the
       script, and the drops are fixed at 2 and 1. */
    memset(ps, 0, sizeof *ps);
    ps->ps_recv = (u_int)s.stats_received;
    ps->ps_drop = 2;
    ps->ps_ifdrop = 1;
    return s.stats_rc;
}
char* pcap_geterr(pcap_t* p) {
    GUARD;
    (void)p;
    return s.geterr_null ? NULL : error_text;
}
int pcap_setnonblock(pcap_t* p, int nonblock, char* errbuf) {
    GUARD;
    (void)p;
    (void)nonblock;
    if (s.setnonblock_rc) strcpy(errbuf, "no nonblocking here");
    return s.setnonblock_rc;
}
#ifndef FAKE_PCAP_NO_DATALINK
int pcap_datalink(pcap_t* p) {
    GUARD;
    (void)p;
    return DLT_EN10MB;
}
#endif

#ifdef FAKE_PCAP_FULL
int pcap_setbuff(pcap_t* p, int dim) {
    GUARD;
    (void)p;
    (void)dim;
    return 0;
}
#endif

#ifndef FAKE_PCAP_MINIMAL
const char* pcap_lib_version(void) { return "fake capture library 1.0"; }

int pcap_list_tstamp_types(pcap_t* p, int** types) {
    GUARD;
    (void)p;
    if (s.list_count < 0) {
        *types = NULL;
        return s.list_count;
    }
    if (s.list_count == 0) {
        *types = NULL;
        return 0;
    }
    *types = malloc(sizeof(int) * (size_t)s.list_count);
    /* Entries past the 80 stored ones read as 0: a count of 100 gives 80 listed values and then 20
       zeros. */
    for (int i = 0; i < s.list_count; ++i) (*types)[i] = i < 80 ? s.list_values[i] : 0;
    return s.list_count;
}

void pcap_free_tstamp_types(int* types) { free(types); }

int pcap_set_buffer_size(pcap_t* p, int size) {
    GUARD;
    (void)p;
    s.buffer_size = size;
    return s.buffer_rc;
}

int pcap_set_immediate_mode(pcap_t* p, int on) {
    GUARD;
    (void)p;
    s.immediate = on;
    return s.immediate_rc;
}
#endif

#ifndef FAKE_PCAP_NO_CREATE
pcap_t* pcap_create(const char* device, char* errbuf) {
    GUARD;
    (void)device;
    ++s.create_calls;
    if (s.create_fails) {
        strcpy(errbuf, "cannot create");
        return NULL;
    }
    return new_handle();
}
#endif

int pcap_activate(pcap_t* p) {
    GUARD;
    (void)p;
    ++s.activate_calls;
    return s.activate_rc;
}
int pcap_set_snaplen(pcap_t* p, int v) {
    GUARD;
    (void)p;
    (void)v;
    return s.snaplen_rc;
}
int pcap_set_promisc(pcap_t* p, int v) {
    GUARD;
    (void)p;
    (void)v;
    return s.promisc_rc;
}
int pcap_set_timeout(pcap_t* p, int v) {
    GUARD;
    (void)p;
    (void)v;
    return s.timeout_rc;
}
int pcap_set_tstamp_type(pcap_t* p, int v) {
    GUARD;
    (void)p;
    /* Recorded even when tstamp_rc makes the call fail, so a test can see what was attempted. */
    s.last_tstamp_type = v;
    return s.tstamp_rc;
}
/* The three known names give scripted values, 2, 1 and 0 after a reset, which a test can change,
   for example to -1 to make a name unknown. */
int pcap_tstamp_type_name_to_val(const char* name) {
    GUARD;
    if (strcmp(name, "host_hiprec") == 0) return s.hi;
    if (strcmp(name, "host_lowprec") == 0) return s.lo;
    if (strcmp(name, "host") == 0) return s.host;
    return PCAP_ERROR;
}
