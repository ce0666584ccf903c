// Huge allocations (whole chunks of their own), the recycling cache of
// released chunks, the pool of extent nodes and the chunk registry.
#include <string.h>

#include "memory/AllocatorInternal.h"

// Table of 4096 entries indexed by address >> 20.
struct chunk_registry_t {
  malloc_mutex_t lock;
  void** table;
};

namespace {

// With 1 MiB chunks this is 1 << (32 - 20) = 4096, one entry per chunk of a 32-bit address space;
// address 0x12345678 falls in entry 0x123.
constexpr size_t kRegistryEntries = size_t(1) << (32 - chunksize_2pow);

// The link of a pooled node overlays the node's first bytes, so a node's fields must not be read
// once it has been given to the pool.
extent_node_t*& PoolLink(extent_node_t* node) {
  return *reinterpret_cast<extent_node_t**>(node);
}

// Never called with the chunks or huge mutex held: it takes the metadata
// mutex and may map a metadata chunk.
extent_node_t* node_pool_take() {
  malloc_mutex_lock(&allocator_state.meta_mtx);
  extent_node_t* node = allocator_state.node_pool;
  if (node != nullptr) {
    allocator_state.node_pool = PoolLink(node);
    malloc_mutex_unlock(&allocator_state.meta_mtx);
    return node;
  }
  malloc_mutex_unlock(&allocator_state.meta_mtx);
  return static_cast<extent_node_t*>(meta_alloc(sizeof(extent_node_t)));
}

// Pushes at the head, so the node given back last is the next one handed out.
void node_pool_give(extent_node_t* node) {
  malloc_mutex_lock(&allocator_state.meta_mtx);
  PoolLink(node) = allocator_state.node_pool;
  allocator_state.node_pool = node;
  malloc_mutex_unlock(&allocator_state.meta_mtx);
}

}  // namespace

// Orders by size, then by address. A search key with a null address therefore finds the smallest
// sufficient range and, among equal sizes, the lowest one. Comparisons are used because a
// difference of two sizes or addresses may not fit an int.
int extent_szad_comp(const extent_node_t* a, const extent_node_t* b) {
  int c = (a->size > b->size) - (a->size < b->size);
  if (c != 0) return c;
  uintptr_t x = reinterpret_cast<uintptr_t>(a->addr), y = reinterpret_cast<uintptr_t>(b->addr);
  return (x > y) - (x < y);
}

int extent_ad_comp(const extent_node_t* a, const extent_node_t* b) {
  uintptr_t x = reinterpret_cast<uintptr_t>(a->addr), y = reinterpret_cast<uintptr_t>(b->addr);
  return (x > y) - (x < y);
}

void chunk_source_init() {
  allocator_state.recycled_bytes = 0;
  malloc_mutex_init(&allocator_state.chunks_mtx);
  allocator_state.chunks_szad.init();
  allocator_state.chunks_ad.init();
  malloc_mutex_init(&allocator_state.huge_mtx);
  allocator_state.huge_tree.init();
  allocator_state.huge_stats = huge_stats_t{};
  allocator_state.meta_mapped = 0;
  allocator_state.meta_committed = 0;
  allocator_state.node_pool = nullptr;
  malloc_mutex_init(&allocator_state.meta_mtx);
}

bool chunk_registry_init() {
  auto* registry = static_cast<chunk_registry_t*>(meta_calloc(1, sizeof(chunk_registry_t)));
  if (registry == nullptr || !malloc_mutex_init(&registry->lock)) return false;
  registry->table = static_cast<void**>(meta_alloc(kRegistryEntries * sizeof(void*)));
  if (registry->table == nullptr) return false;
  memset(registry->table, 0, kRegistryEntries * sizeof(void*));
  // Published last, with release order: a thread that sees the pointer also sees the zeroed table.
  // After any earlier failure the pointer stays unset, lookups give null and chunk_registry_set
  // does nothing.
  __atomic_store_n(&allocator_state.registry, registry, __ATOMIC_RELEASE);
  return true;
}

// Takes no lock. The shift drops the offset within the chunk, so any address inside a chunk
// reaches that chunk's entry.
void* chunk_registry_get(const void* chunk) {
  chunk_registry_t* registry = __atomic_load_n(&allocator_state.registry, __ATOMIC_ACQUIRE);
  if (registry == nullptr) return nullptr;
  return __atomic_load_n(&registry->table[reinterpret_cast<uintptr_t>(chunk) >> chunksize_2pow],
                         __ATOMIC_RELAXED);
}

void chunk_registry_set(const void* chunk, void* value) {
  chunk_registry_t* registry = allocator_state.registry;
  if (registry == nullptr) return;
  malloc_mutex_lock(&registry->lock);
  __atomic_store_n(&registry->table[reinterpret_cast<uintptr_t>(chunk) >> chunksize_2pow], value,
                   __ATOMIC_RELAXED);
  malloc_mutex_unlock(&registry->lock);
}

// Holds off chunk_registry_set only; lookups go on without the lock.
void chunk_registry_lock() {
  if (allocator_state.registry != nullptr) malloc_mutex_lock(&allocator_state.registry->lock);
}

void chunk_registry_unlock() {
  if (allocator_state.registry != nullptr) malloc_mutex_unlock(&allocator_state.registry->lock);
}

void* huge_alloc(size_t size, size_t alignment, zero_fill zero) {
  size_t csize = chunk_ceiling(size);
  // A zero result is refused here, before a node or address space is taken.
  if (csize == 0) return nullptr;
  extent_node_t* node = node_pool_take();
  if (node == nullptr) return nullptr;
  void* chunk = acquire_chunk(csize, alignment, chunk_use::allocation, zero);
  if (chunk == nullptr) {
    node_pool_give(node);
    return nullptr;
  }
  node->addr = chunk;
  // The node keeps the page-rounded size, while the mapping covers whole chunks. With 4 KiB pages,
  // a request of 1 MiB + 1 byte records 1 MiB + 4 KiB but maps 2 MiB; the release rounds the
  // recorded size up to get the 2 MiB back.
  node->size = page_ceiling(size);

  malloc_mutex_lock(&allocator_state.huge_mtx);
  allocator_state.huge_tree.insert(node);
  allocator_state.huge_stats.nmalloc++;
  allocator_state.huge_stats.allocated += node->size;
  allocator_state.huge_stats.mapped += csize;
  malloc_mutex_unlock(&allocator_state.huge_mtx);
  return chunk;
}

// The caller holds huge_mtx. Only the exact start of an allocation matches; a pointer into its
// middle gives null.
extent_node_t* huge_node(const void* ptr) {
  extent_node_t key;
  key.addr = const_cast<void*>(ptr);
  return allocator_state.huge_tree.search(&key);
}

extent_node_t* live_huge_node(const void* ptr) {
  extent_node_t* node = huge_node(ptr);
  MALLOC_CHECK(4573, node != NULL);
  return node;
}

namespace {

// Takes the live huge allocation at ptr out of the records; its node, still
// describing the range, is the caller's.
extent_node_t* huge_forget(void* ptr) {
  malloc_mutex_lock(&allocator_state.huge_mtx);
  extent_node_t* node = live_huge_node(ptr);
  allocator_state.huge_tree.remove(node);
  allocator_state.huge_stats.ndalloc++;
  allocator_state.huge_stats.allocated -= node->size;
  allocator_state.huge_stats.mapped -= chunk_ceiling(node->size);
  malloc_mutex_unlock(&allocator_state.huge_mtx);
  return node;
}

}  // namespace

void huge_free(void* ptr) {
  extent_node_t* node = huge_forget(ptr);
  // The node is read here before it goes back to the pool, where the link overwrites part of it.
  release_chunk(node->addr, chunk_ceiling(node->size));
  node_pool_give(node);
}

void huge_abandon(void* ptr) {
  extent_node_t* node = huge_forget(ptr);
  // The mapping is left as it is. Since release_chunk is not called, the registry entry has to be
  // cleared here.
  chunk_registry_set(node->addr, nullptr);
  node_pool_give(node);
}

size_t huge_size(const void* ptr) {
  malloc_mutex_lock(&allocator_state.huge_mtx);
  extent_node_t* node = live_huge_node(ptr);
  size_t size = node->size;
  malloc_mutex_unlock(&allocator_state.huge_mtx);
  return size;
}

// Unlike huge_size, accepts a pointer that is no huge allocation and answers 0 for it.
size_t huge_usable_size(const void* ptr) {
  malloc_mutex_lock(&allocator_state.huge_mtx);
  extent_node_t* node = huge_node(ptr);
  size_t size = node != nullptr ? node->size : 0;
  malloc_mutex_unlock(&allocator_state.huge_mtx);
  return size;
}

void* recycle_chunk(size_t size, size_t alignment, zero_fill zero) {
  // Enough for the worst placement of a chunk-aligned range. For 2 MiB aligned to 4 MiB this asks
  // for 5 MiB: a range starting at 5 MiB loses 3 MiB up to address 8 MiB and still holds the 2
  // MiB. The next line rejects a sum that wrapped.
  size_t want = size + alignment - chunksize;
  if (want < size) return nullptr;
  extent_node_t key;
  key.addr = nullptr;
  key.size = want;

  malloc_mutex_lock(&allocator_state.chunks_mtx);
  extent_node_t* node = allocator_state.chunks_szad.nsearch(&key);
  if (node == nullptr) {
    malloc_mutex_unlock(&allocator_state.chunks_mtx);
    return nullptr;
  }
  uintptr_t start = reinterpret_cast<uintptr_t>(node->addr);
  uintptr_t result = (start + alignment - 1) & ~(alignment - 1);
  size_t lead = result - start;
  size_t trail = node->size - lead - size;
  // Copied now, because the node may be reused for the lead or returned to the pool before the
  // value is needed.
  bool zeroed = node->zeroed;
  allocator_state.chunks_szad.remove(node);
  allocator_state.chunks_ad.remove(node);
  // Only the part handed out is subtracted; lead and trail remain counted as cached.
  __atomic_fetch_sub(&allocator_state.recycled_bytes, size, __ATOMIC_RELAXED);

  // The lead keeps the node and its address and only shrinks. Clearing the variable tells the code
  // below that the node is used up.
  if (lead != 0) {
    node->size = lead;
    allocator_state.chunks_szad.insert(node);
    allocator_state.chunks_ad.insert(node);
    node = nullptr;
  }
  if (trail != 0) {
    if (node == nullptr) {
      // The mutex is dropped because taking a node may map memory. The lead is already back in
      // both trees, and the piece being taken is in neither, so no other thread can pick it
      // meanwhile.
      malloc_mutex_unlock(&allocator_state.chunks_mtx);
      node = node_pool_take();
      if (node == nullptr) {
        // The trail cannot be tracked: give the whole piece back instead.
        release_chunk(reinterpret_cast<void*>(result), size);
        return nullptr;
      }
      malloc_mutex_lock(&allocator_state.chunks_mtx);
    }
    node->addr = reinterpret_cast<void*>(result + size);
    node->size = trail;
    node->zeroed = zeroed;
    allocator_state.chunks_szad.insert(node);
    allocator_state.chunks_ad.insert(node);
    node = nullptr;
  }
  malloc_mutex_unlock(&allocator_state.chunks_mtx);
  // Left over only when the range fitted exactly, with neither lead nor trail.
  if (node != nullptr) node_pool_give(node);

  // Done after unlocking, as the range now belongs to this caller alone.
  if (zero == zero_fill::yes && !zeroed) memset(reinterpret_cast<void*>(result), 0, size);
  return reinterpret_cast<void*>(result);
}

void release_chunk(void* chunk, size_t size) {
  // Cleared while the range is still ours: once it is unmapped or cached, another thread may get
  // the same address and register it.
  chunk_registry_set(chunk, nullptr);
  // The total before this release decides, whatever the size, so one release can carry the cache
  // past the limit.
  if (__atomic_load_n(&allocator_state.recycled_bytes, __ATOMIC_ACQUIRE) >= recycle_limit) {
    unmap_pages(chunk, size);
    return;
  }
  // Must precede the insertion into the trees, after which another thread could recycle the range
  // and lose its data. Success is recorded as the pages reading as zero.
  bool zeroed = kernel_calls.madvise_dontneed(chunk, size) == 0;
  extent_node_t* fresh = node_pool_take();  // may be null

  malloc_mutex_lock(&allocator_state.chunks_mtx);
  uintptr_t end = reinterpret_cast<uintptr_t>(chunk) + size;
  extent_node_t key;
  key.addr = reinterpret_cast<void*>(end);
  // Finds the first cached range at or above the end; only one starting exactly there is adjacent.
  extent_node_t* node = allocator_state.chunks_ad.nsearch(&key);
  if (node != nullptr && reinterpret_cast<uintptr_t>(node->addr) == end) {
    // Merge with the range that follows; its place by address is unchanged.
    allocator_state.chunks_szad.remove(node);
    node->addr = chunk;
    node->size += size;
    node->zeroed = node->zeroed && zeroed;
    allocator_state.chunks_szad.insert(node);
  } else if (fresh == nullptr) {
    // No node to track it: the range stays mapped, purged and untracked.
    malloc_mutex_unlock(&allocator_state.chunks_mtx);
    return;
  } else {
    node = fresh;
    fresh = nullptr;
    node->addr = chunk;
    node->size = size;
    node->zeroed = zeroed;
    allocator_state.chunks_szad.insert(node);
    allocator_state.chunks_ad.insert(node);
  }

  // Second merge, downwards. With 1–2 and 3–5 MiB cached, releasing 2–3 first gives 2–5, then 1–5,
  // and the lower range's node becomes spare.
  extent_node_t* prev = allocator_state.chunks_ad.prev(node);
  if (prev != nullptr && reinterpret_cast<uintptr_t>(prev->addr) + prev->size ==
                             reinterpret_cast<uintptr_t>(chunk)) {
    allocator_state.chunks_szad.remove(prev);
    allocator_state.chunks_ad.remove(prev);
    allocator_state.chunks_szad.remove(node);
    // The lower address can be set in place: prev has left the address tree, so the order of the
    // remaining nodes holds.
    node->addr = prev->addr;
    node->size += prev->size;
    node->zeroed = node->zeroed && prev->zeroed;
    allocator_state.chunks_szad.insert(node);
  } else {
    // From here on a non-null prev means a node that was merged away and must go back to the pool.
    prev = nullptr;
  }
  // Adds only the newly released bytes; the neighbours merged with it were counted when they were
  // cached.
  __atomic_fetch_add(&allocator_state.recycled_bytes, size, __ATOMIC_RELAXED);
  malloc_mutex_unlock(&allocator_state.chunks_mtx);

  // Unused when the range was merged with the one that follows. Both spare nodes are returned
  // after the chunks mutex is released.
  if (fresh != nullptr) node_pool_give(fresh);
  if (prev != nullptr) node_pool_give(prev);
}
