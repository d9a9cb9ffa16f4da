// The heap. Library configuration: the platform allocator, with one length
// word in front of each block so that the statistics can count what callers
// asked for. Self-check configuration: a first-fit heap of MEM_SIZE bytes
// whose 6-byte block headers link neighbours by 16-bit offsets; read
// mem_malloc and plug_holes first. Also the guard-byte helpers the pools use.
#include "oryn/mem.h"

#include "core/guards.hpp"
#include "core/mem_check.hpp"
#include "core/mem_fault.hpp"
#include "oryn/debug.h"
#include "oryn/stats.h"
#include "oryn/sys.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr uint8_t kGuardByte = 0xcd;

} // namespace

// ---- guard bytes ------------------------------------------------------------

extern "C" void mem_overflow_init_raw(void *p, size_t size) {
    auto *bytes = static_cast<uint8_t *>(p);
    std::memset(bytes - MEM_SANITY_REGION_BEFORE, kGuardByte, MEM_SANITY_REGION_BEFORE);
    std::memset(bytes + size, kGuardByte, MEM_SANITY_REGION_AFTER);
}

extern "C" void mem_overflow_check_raw(void *p, size_t size, const char *descr1,
                                       const char *descr2) {
    const auto *bytes = static_cast<const uint8_t *>(p);
    // Every pool element is checked when it is freed: eight bytes at a time.
    auto intact = [](const uint8_t *from, size_t n) {
        constexpr uint64_t kGuardWord = 0x0101010101010101ULL * kGuardByte;
        size_t i = 0;
        for (; i + sizeof kGuardWord <= n; i += sizeof kGuardWord) {
            uint64_t word;
            std::memcpy(&word, from + i, sizeof word);
            if (word != kGuardWord) return false;
        }
        for (; i < n; i++) {
            if (from[i] != kGuardByte) return false;
        }
        return true;
    };
    const char *format = nullptr;
    // The overflow guard is looked at first: a write that runs past the end
    // is the likelier fault and must be named as such.
    if (!intact(bytes + size, MEM_SANITY_REGION_AFTER)) {
        format = "detected mem overflow in %s%s";
    } else if (!intact(bytes - MEM_SANITY_REGION_BEFORE, MEM_SANITY_REGION_BEFORE)) {
        format = "detected mem underflow in %s%s";
    }
    if (format != nullptr) {
        char errstr[128];
        std::snprintf(errstr, sizeof errstr, format, descr1, descr2);
        oryn_assert_fail(errstr, __LINE__, ORYN_FILE);
    }
}

#if ORYN_MEM_LIBC
// ---- library heap: the platform allocator -----------------------------------

namespace {

// The length word in front of every block.
using length_word = uint64_t;
constexpr size_t kLengthWord = sizeof(length_word);

void count_failure() {
    oryn::ProtectGuard guard;
    oryn_stats.mem.err++;
}

// The byte counts change on every block of every thread: atomic updates
// instead of a pass through the protection region each.
void count_bytes(mem_size_t size) {
    std::atomic_ref<mem_size_t> used(oryn_stats.mem.used);
    std::atomic_ref<mem_size_t> most(oryn_stats.mem.max);
    const mem_size_t now = used.fetch_add(size, std::memory_order_relaxed) + size;
    mem_size_t seen = most.load(std::memory_order_relaxed);
    while (now > seen && !most.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

void uncount_bytes(mem_size_t size) {
    std::atomic_ref<mem_size_t>(oryn_stats.mem.used).fetch_sub(size, std::memory_order_relaxed);
}

} // namespace

extern "C" void mem_init(void) {}

extern "C" void *mem_malloc(mem_size_t size) {
    if (size > std::numeric_limits<mem_size_t>::max() - kLengthWord) {
        count_failure();
        return nullptr;
    }
    void *block = std::malloc(size + kLengthWord);
    if (block == nullptr) {
        count_failure();
        return nullptr;
    }
    ORYN_ASSERT("malloc() must return aligned memory", block == MEM_ALIGN(block));
    const length_word len = size;
    std::memcpy(block, &len, sizeof len);
    count_bytes(size);
    return static_cast<uint8_t *>(block) + kLengthWord;
}

extern "C" void mem_free(void *rmem) {
    // free(NULL) is no error for the platform allocator, nor for the
    // self-check heap; both configurations ignore it alike.
    if (rmem == nullptr) return;
    ORYN_ASSERT("rmem == MEM_ALIGN(rmem)", rmem == MEM_ALIGN(rmem));
    auto *block = static_cast<uint8_t *>(rmem) - kLengthWord;
    length_word len;
    std::memcpy(&len, block, sizeof len);
    uncount_bytes(static_cast<mem_size_t>(len));
    std::free(block);
}

extern "C" void *mem_trim(void *rmem, mem_size_t new_size) {
    ORYN_UNUSED_ARG(new_size);
    return rmem;
}

extern "C" void *mem_calloc(mem_size_t count, mem_size_t size) {
    mem_size_t total;
    if (__builtin_mul_overflow(count, size, &total)) return nullptr;
    void *p = mem_malloc(total);
    if (p != nullptr) std::memset(p, 0, total);
    return p;
}

namespace oryn {

void mem_count_cached(mem_size_t bytes) {
    uncount_bytes(bytes);
    std::atomic_ref<mem_size_t> cached(oryn_stats.mem_cached.used);
    std::atomic_ref<mem_size_t> most(oryn_stats.mem_cached.max);
    const mem_size_t now = cached.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    mem_size_t seen = most.load(std::memory_order_relaxed);
    while (now > seen && !most.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

void mem_count_uncached(mem_size_t bytes, bool reused) {
    std::atomic_ref<mem_size_t>(oryn_stats.mem_cached.used)
        .fetch_sub(bytes, std::memory_order_relaxed);
    if (reused) {
        count_bytes(bytes);
    } else {
        // On its way to mem_free, which counts it out again: no new peak.
        std::atomic_ref<mem_size_t>(oryn_stats.mem.used)
            .fetch_add(bytes, std::memory_order_relaxed);
    }
}

} // namespace oryn
#else
// ---- self-check heap: first fit over 16-bit offsets --------------------------

namespace {

// Block header, 6 bytes: offsets of the next and previous block headers from
// the start of `ram`, and the used flag. With MEM_ALIGNMENT 1 a header may
// start at any byte, so it is only ever copied in and out, never accessed
// through a cast pointer.
struct mem_hdr {
    mem_size_t next;
    mem_size_t prev;
    uint8_t used;
    uint8_t pad;
};
static_assert(sizeof(mem_hdr) == 6, "the heap header is 6 bytes");

constexpr mem_size_t SIZEOF_STRUCT_MEM = sizeof(mem_hdr);
constexpr mem_size_t MIN_SIZE = 12;
constexpr mem_size_t MEM_END = MEM_SIZE_ALIGNED; // offset of the sentinel
static_assert(MEM_SIZE_ALIGNED + SIZEOF_STRUCT_MEM <= std::numeric_limits<mem_size_t>::max(),
              "offsets must fit the heap size type");

// The area and, behind it, the end sentinel's header.
alignas(8) uint8_t ram[MEM_SIZE_ALIGNED + SIZEOF_STRUCT_MEM];
uint8_t *const ram_end = ram + MEM_END;
uint8_t *lfree; // lowest free block header, or ram_end
sys_mutex_t mem_mutex;

mem_hdr load(mem_size_t off) {
    mem_hdr h;
    std::memcpy(&h, ram + off, sizeof h);
    return h;
}
void store(mem_size_t off, const mem_hdr &h) {
    std::memcpy(ram + off, &h, sizeof h);
}

mem_size_t next_of(mem_size_t off) {
    return load(off).next;
}
bool used_at(mem_size_t off) {
    return load(off).used != 0;
}
void set_next(mem_size_t off, mem_size_t v) {
    mem_hdr h = load(off);
    h.next = v;
    store(off, h);
}
void set_prev(mem_size_t off, mem_size_t v) {
    mem_hdr h = load(off);
    h.prev = v;
    store(off, h);
}
void set_used(mem_size_t off, bool v) {
    mem_hdr h = load(off);
    h.used = v ? 1 : 0;
    store(off, h);
}

mem_size_t off_of(const uint8_t *hdr) {
    return static_cast<mem_size_t>(hdr - ram);
}

class MemMutexGuard {
  public:
    MemMutexGuard() { sys_mutex_lock(&mem_mutex); }
    ~MemMutexGuard() { sys_mutex_unlock(&mem_mutex); }
    MemMutexGuard(const MemMutexGuard &) = delete;
    MemMutexGuard &operator=(const MemMutexGuard &) = delete;
};

void count_failure() {
    oryn::ProtectGuard guard;
    oryn_stats.mem.err++;
}

void count_used(mem_size_t bytes) {
    oryn::ProtectGuard guard;
    oryn_stats.mem.used += bytes;
    if (oryn_stats.mem.used > oryn_stats.mem.max) oryn_stats.mem.max = oryn_stats.mem.used;
}

void count_released(mem_size_t bytes) {
    oryn::ProtectGuard guard;
    oryn_stats.mem.used -= bytes;
}

void count_illegal() {
    oryn::ProtectGuard guard;
    oryn_stats.mem.illegal++;
}

// A block handed to mem_free must be linked into the heap both ways;
// anything else is a stray pointer or a block freed before.
bool links_check(mem_size_t mem) {
    const mem_hdr h = load(mem);
    // Blocks follow each other upwards: next lies above, prev below (the
    // first block names itself). A header pointing at itself would pass the
    // link test and leave a free list that never ends.
    if (h.next <= mem || h.next > MEM_END) return false;
    if (mem == 0 ? h.prev != 0 : h.prev >= mem) return false;
    if (h.prev != mem && next_of(h.prev) != mem) return false;
    if (h.next != MEM_END && load(h.next).prev != mem) return false;
    return true;
}

// Merges the free block at `mem` with free neighbours, so that no two free
// blocks are ever adjacent.
void plug_holes(mem_size_t mem) {
    const uint8_t *p = ram + mem;
    ORYN_ASSERT("plug_holes: mem >= ram", p >= ram);
    ORYN_ASSERT("plug_holes: mem < ram_end", p < ram_end);
    ORYN_ASSERT("plug_holes: mem->used == 0", !used_at(mem));
    ORYN_ASSERT("plug_holes: mem->next <= MEM_SIZE_ALIGNED", next_of(mem) <= MEM_SIZE_ALIGNED);

    const mem_size_t nmem = next_of(mem);
    if (nmem != mem && !used_at(nmem) && ram + nmem != ram_end) {
        // The following block is free: absorb it.
        if (lfree == ram + nmem) lfree = ram + mem;
        const mem_size_t after = next_of(nmem);
        set_next(mem, after);
        if (after != MEM_END) set_prev(after, mem);
    }

    const mem_size_t pmem = load(mem).prev;
    if (pmem != mem && !used_at(pmem)) {
        // The preceding block is free: it absorbs this one.
        if (lfree == ram + mem) lfree = ram + pmem;
        const mem_size_t after = next_of(mem);
        set_next(pmem, after);
        if (after != MEM_END) set_prev(after, pmem);
    }
}

oryn::AllocFault heap_fault;

} // namespace

extern "C" void mem_init(void) {
    store(0, mem_hdr{MEM_END, 0, 0, 0});
    store(MEM_END, mem_hdr{MEM_END, MEM_END, 1, 0});
    lfree = ram;
    oryn_stats.mem.avail = MEM_SIZE_ALIGNED;
    if (sys_mutex_new(&mem_mutex) != ERR_OK) {
        ORYN_ASSERT("failed to create mem_mutex", 0);
    }
}

extern "C" void *mem_malloc(mem_size_t size) {
    if (size == 0) return nullptr;
    if (size < MIN_SIZE) size = MIN_SIZE;
    if (size > MEM_SIZE_ALIGNED) return nullptr;

    MemMutexGuard lock;
    if (oryn::mem_fault_fires()) {
        count_failure();
        return nullptr;
    }
    for (mem_size_t ptr = off_of(lfree); ptr < MEM_SIZE_ALIGNED - size; ptr = next_of(ptr)) {
        const mem_hdr h = load(ptr);
        if (h.used || h.next - (ptr + SIZEOF_STRUCT_MEM) < size) continue;

        if (h.next - (ptr + SIZEOF_STRUCT_MEM) >= size + SIZEOF_STRUCT_MEM + MIN_SIZE) {
            // Split: the rest becomes a free block of its own.
            const auto ptr2 = static_cast<mem_size_t>(ptr + SIZEOF_STRUCT_MEM + size);
            store(ptr2, mem_hdr{h.next, ptr, 0, 0});
            store(ptr, mem_hdr{ptr2, h.prev, 1, 0});
            if (h.next != MEM_END) set_prev(h.next, ptr2);
            count_used(size + SIZEOF_STRUCT_MEM);
        } else {
            // Too small to split: the caller gets the whole block.
            set_used(ptr, true);
            count_used(h.next - ptr);
        }

        if (lfree == ram + ptr) {
            mem_size_t cur = ptr;
            while (used_at(cur) && ram + cur != ram_end)
                cur = next_of(cur);
            lfree = ram + cur;
            ORYN_ASSERT("mem_malloc: !lfree->used", lfree == ram_end || !used_at(cur));
        }
        ORYN_ASSERT("mem_malloc: allocated memory not above ram_end.",
                    ram + ptr + SIZEOF_STRUCT_MEM + size <= ram_end);
        return ram + ptr + SIZEOF_STRUCT_MEM;
    }
    count_failure();
    return nullptr;
}

extern "C" void mem_free(void *rmem) {
    if (rmem == nullptr) return;
    auto *p = static_cast<uint8_t *>(rmem);
    // Compare as integers: the pointer may lie anywhere, not only in `ram`.
    const auto addr = reinterpret_cast<uintptr_t>(p);
    if (addr < reinterpret_cast<uintptr_t>(ram) + SIZEOF_STRUCT_MEM ||
        addr + MIN_SIZE > reinterpret_cast<uintptr_t>(ram_end)) {
        count_illegal();
        return;
    }
    const auto mem = static_cast<mem_size_t>(off_of(p) - SIZEOF_STRUCT_MEM);

    MemMutexGuard lock;
    if (!used_at(mem) || !links_check(mem)) {
        count_illegal();
        return;
    }
    set_used(mem, false);
    if (ram + mem < lfree) lfree = ram + mem;
    count_released(next_of(mem) - mem);
    plug_holes(mem);
}

extern "C" void *mem_trim(void *rmem, mem_size_t new_size) {
    if (new_size < MIN_SIZE) new_size = MIN_SIZE;
    if (new_size > MEM_SIZE_ALIGNED) return nullptr;

    auto *p = static_cast<uint8_t *>(rmem);
    const auto addr = reinterpret_cast<uintptr_t>(p);
    // The payload must leave room for its header inside the area.
    ORYN_ASSERT("mem_trim: legal memory",
                addr >= reinterpret_cast<uintptr_t>(ram) + SIZEOF_STRUCT_MEM &&
                    addr < reinterpret_cast<uintptr_t>(ram_end));
    const auto mem = static_cast<mem_size_t>(off_of(p) - SIZEOF_STRUCT_MEM);
    const mem_size_t size = next_of(mem) - mem - SIZEOF_STRUCT_MEM;
    ORYN_ASSERT("mem_trim can only shrink memory", new_size <= size);
    if (new_size == size) return rmem;

    MemMutexGuard lock;
    const mem_size_t mem2 = next_of(mem);
    const auto ptr2 = static_cast<mem_size_t>(mem + SIZEOF_STRUCT_MEM + new_size);
    if (!used_at(mem2)) {
        // The following block is free: move its header down.
        const mem_size_t after = next_of(mem2);
        if (lfree == ram + mem2) lfree = ram + ptr2;
        store(ptr2, mem_hdr{after, mem, 0, 0});
        set_next(mem, ptr2);
        if (after != MEM_END) set_prev(after, ptr2);
        count_released(size - new_size);
    } else if (new_size + SIZEOF_STRUCT_MEM + MIN_SIZE <= size) {
        // Enough left over for a block of its own between this one and the
        // used block that follows.
        store(ptr2, mem_hdr{mem2, mem, 0, 0});
        if (ram + ptr2 < lfree) lfree = ram + ptr2;
        set_next(mem, ptr2);
        if (mem2 != MEM_END) set_prev(mem2, ptr2);
        count_released(size - new_size);
    }
    // Otherwise the remainder is too small to stand alone: keep the block.
    return rmem;
}

extern "C" void *mem_calloc(mem_size_t count, mem_size_t size) {
    const size_t total = static_cast<size_t>(count) * size;
    if (total >= 0x10000U) return nullptr;
    void *p = mem_malloc(static_cast<mem_size_t>(total));
    if (p != nullptr) std::memset(p, 0, total);
    return p;
}

// ---- allocation-failure switch and consistency walk ---------------------------

namespace oryn {

void mem_fault_arm(uint32_t nth, FaultMode mode) {
    heap_fault.arm(nth, mode);
}
bool mem_fault_fires() {
    return heap_fault.fires();
}

std::size_t mem_offset_of(const void *payload) {
    return static_cast<std::size_t>(static_cast<const uint8_t *>(payload) - ram);
}

HeapCheck mem_check_heap() {
    HeapCheck r{true, nullptr, 0, 0, 0};
    auto fail = [&r](const char *what, std::size_t at) {
        r.ok = false;
        r.problem = what;
        r.offset = at;
        return r;
    };
    const mem_hdr end = load(MEM_END);
    if (!end.used || end.next != MEM_END || end.prev != MEM_END) {
        return fail("end sentinel damaged", MEM_END);
    }
    if (lfree < ram || lfree > ram_end) return fail("lfree outside the heap", 0);

    mem_size_t prev = 0;
    bool prev_free = false;
    bool seen_free = false;
    std::size_t blocks = 0;
    for (mem_size_t off = 0; off != MEM_END;) {
        const mem_hdr h = load(off);
        if (h.prev != prev) return fail("prev does not name the block before", off);
        if (h.next <= off || h.next > MEM_END) return fail("next not above the block", off);
        if (h.next - off < SIZEOF_STRUCT_MEM + MIN_SIZE) return fail("block below minimum", off);
        if (h.used > 1) return fail("used flag not 0 or 1", off);
        if (!h.used) {
            if (prev_free) return fail("two adjacent free blocks", off);
            if (!seen_free && lfree != ram + off) return fail("lfree not the lowest free", off);
            seen_free = true;
            r.free_blocks++;
        } else {
            r.used_bytes += h.next - off;
        }
        prev_free = !h.used;
        prev = off;
        off = h.next;
        if (++blocks > MEM_SIZE_ALIGNED) return fail("walk does not end", off);
    }
    if (!seen_free && lfree != ram_end) return fail("lfree set but no block free", 0);
    if (r.used_bytes != oryn_stats.mem.used) return fail("mem.used differs from the blocks", 0);
    return r;
}

} // namespace oryn
#endif
