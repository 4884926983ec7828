// Spreading the independent target bodies of a force pass over threads.
#pragma once
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kiv {

// Calls work(t, begin, end) for consecutive blocks [begin, end) of 0 .. n-1, handed
// out in turn to nthreads threads (t = 0 .. nthreads-1; thread 0 is the caller).
// Blocks are claimed dynamically, so which thread does which block varies from run
// to run; callers keep every target's result independent of that. A block for which
// work returns false ends the sharing: from then on no thread claims another block,
// and spread returns false once the blocks under way are done (true when every block
// was done). With one thread (or nothing to share) it is a plain loop on the caller.
template <class Work>
bool spread(int n, int nthreads, int block, Work&& work) {
  nthreads = std::max(1, std::min(nthreads, (n + block - 1) / std::max(1, block)));
  if (nthreads <= 1) return n <= 0 || work(0, 0, n);
  std::atomic<int> next{0};
  std::atomic<bool> halted{false};
  auto run = [&](int t) {
    while (!halted.load(std::memory_order_relaxed)) {
      const int b = next.fetch_add(block, std::memory_order_relaxed);
      if (b >= n) return;
      if (!work(t, b, std::min(n, b + block))) halted.store(true, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(nthreads - 1);
  for (int t = 1; t < nthreads; ++t) pool.emplace_back(run, t);
  run(0);
  for (auto& th : pool) th.join();
  return !halted.load();
}

} // namespace kiv
