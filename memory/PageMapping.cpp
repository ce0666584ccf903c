// Page mapping and metadata memory: the kernel calls, aligned chunk mapping,
// the chunk source's front door, moving pages between allocations, the metadata bump allocator, the message
// writer and the mutex set-up and the wake-up of an arena lock's waiter.
#include <errno.h>
#include <linux/futex.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "memory/AllocatorInternal.h"

namespace {

long SysMmap2(size_t size) {
  return syscall(SYS_mmap2, 0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}
int SysMunmap(void* addr, size_t size) { return int(syscall(SYS_munmap, addr, size)); }
int SysMadviseDontneed(void* addr, size_t size) { return madvise(addr, size, MADV_DONTNEED); }
int SysMovePages(void* from, size_t size, void* to) {
  long r = syscall(SYS_mremap, from, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, to);
  return r == -1 ? errno : 0;
}
// A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a
// hint only and may map elsewhere: that counts as the range being taken.
int SysMapFixed(void* addr, size_t size) {
  long r = syscall(SYS_mmap2, addr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (r == -1) return errno;
  if (reinterpret_cast<void*>(r) == addr) return 0;
  SysMunmap(reinterpret_cast<void*>(r), size);
  return EEXIST;
}

}  // namespace

kernel_calls_t kernel_calls = {SysMmap2, SysMunmap, SysMadviseDontneed, SysMovePages, SysMapFixed};

void default_malloc_message(const char* a, const char* b, const char* c, const char* d) {
  const char* parts[] = {a, b, c, d};
  for (const char* s : parts) {
    if (write(STDERR_FILENO, s, strlen(s)) < 0) return;
  }
}

extern "C" {
malloc_message_t _malloc_message = default_malloc_message;
}

bool malloc_mutex_init(malloc_mutex_t* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  bool ok = pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

void arena_mutex_wake(malloc_mutex_t* m) {
  syscall(SYS_futex, &m->__data.__lock, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void* map_pages(size_t size) {
  long r = kernel_calls.mmap2(size);
  if (r == -1 || r == 0) return nullptr;
  return reinterpret_cast<void*>(r);
}

void unmap_pages(void* addr, size_t size) {
  if (kernel_calls.munmap(addr, size) != -1) return;
  char buf[64];
  const char* text = strerror_r(errno, buf, sizeof(buf));
  if (text != nullptr) _malloc_message("<jemalloc>", ": (malloc) Error in munmap(): ", text, "\n");
  if (allocator_state.abort_on_error) QND_CRASH();
}

void* map_chunk_aligned(size_t size, size_t alignment) {
  void* p = map_pages(size);
  if (p == nullptr) return nullptr;
  if ((reinterpret_cast<uintptr_t>(p) & (alignment - 1)) == 0) return p;

  // The kernel's address is not aligned: map enough to hold an aligned range
  // and give back the head and the tail around it.
  unmap_pages(p, size);
  size_t alloc = size + alignment - pagesize;
  if (alloc < size) return nullptr;
  uintptr_t ret;
  do {
    void* q = map_pages(alloc);
    if (q == nullptr) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(q);
    ret = (start + alignment - 1) & ~(alignment - 1);
    size_t lead = ret - start;
    size_t trail = alloc - lead - size;
    if (lead != 0) unmap_pages(q, lead);
    if (trail != 0) unmap_pages(reinterpret_cast<void*>(ret + size), trail);
  } while (ret == 0);
  return reinterpret_cast<void*>(ret);
}

void* acquire_chunk(size_t size, size_t alignment, chunk_use use, zero_fill zero) {
  void* ret = use == chunk_use::metadata ? nullptr : recycle_chunk(size, alignment, zero);
  if (ret == nullptr) {
    ret = map_chunk_aligned(size, alignment);  // fresh mappings hold zeros
    if (ret == nullptr) return nullptr;
  }
  if (use == chunk_use::allocation) chunk_registry_set(ret, ret);
  return ret;
}

bool move_pages(void* to, void* from, size_t size) {
  int refused = kernel_calls.move_pages(from, size, to);
  if (refused == 0) return kernel_calls.map_fixed(from, size) == 0;
  if (refused == EFAULT && size > pagesize) {
    // The range spans mappings that this kernel moves only one at a time:
    // each half goes on its own, down to single pages if need be.
    size_t half = (size / 2) & ~pagesize_mask;
    bool kept = move_pages(to, from, half);
    return move_pages(static_cast<char*>(to) + half, static_cast<char*>(from) + half, size - half) &&
           kept;
  }
  memcpy(to, from, size);
  return true;
}

void* meta_alloc(size_t size) {
  size_t csize = meta_ceiling(size);
  allocator_state_t& st = allocator_state;
  malloc_mutex_lock(&st.meta_mtx);
  if (st.meta_next + csize > st.meta_end || st.meta_next + csize < st.meta_next) {
    size_t area = chunk_ceiling(csize);
    void* chunk =
        area < csize ? nullptr : acquire_chunk(area, chunksize, chunk_use::metadata, zero_fill::no);
    if (chunk == nullptr) {
      malloc_mutex_unlock(&st.meta_mtx);
      return nullptr;
    }
    st.meta_next = reinterpret_cast<uintptr_t>(chunk);
    st.meta_end = st.meta_next + area;
    st.meta_high_water = st.meta_next + page_ceiling(csize);
    st.meta_mapped += area;
    st.meta_committed += page_ceiling(csize);
  }
  void* ret = reinterpret_cast<void*>(st.meta_next);
  st.meta_next += csize;
  if (st.meta_next > st.meta_high_water) st.meta_high_water = page_ceiling(st.meta_next);
  malloc_mutex_unlock(&st.meta_mtx);
  return ret;
}

void* meta_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* ret = meta_alloc(count * size);
  if (ret != nullptr) memset(ret, 0, count * size);
  return ret;
}
