// comm: the event pool's post-to-dispatch path beside a raw asio::post onto an io_context run by
// one thread (the same worker count), and zlib_deflate beside raw zlib at level 1 on the same
// message pattern (16 KiB batches, a sync flush at each 64 KiB message end).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comm/event_pool.hpp"
#include "comm/zlib.hpp"
#include "json/encode_json.hpp"

namespace {

struct tick {
  int n;
};

// Spins instead of sleeping, so that no wake-up delay of the waiting thread is added to the
// measured latency. The acquire load pairs with the release increments in the handlers.
void wait_for(const std::atomic<long>& counter, long target) {
  while (counter.load(std::memory_order_acquire) < target) {
  }
}

class raw_asio {
 public:
  // The members are built in the order io_, work_, thread_. The work guard must exist before the
  // thread calls run(), which would otherwise return at once for want of work.
  raw_asio() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~raw_asio() {
    // Dropping the guard lets run() return once the handlers already queued are done. Without it
    // the join below would never end.
    work_.reset();
    thread_.join();
  }
  void post(std::atomic<long>& seen, tick t) {
    // The counter is captured by reference and must outlive the handler. post_and_wait sees to
    // this by declaring the counter before the target, so the target is destroyed first.
    boost::asio::post(io_, [&seen, t] {
      benchmark::DoNotOptimize(t);
      seen.fetch_add(1, std::memory_order_release);
    });
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

class event_pool_one_worker {
 public:
  // The subscription is made before the worker starts, so no event can be posted without a
  // subscriber. sub_ is declared after events_ and so is destroyed before it.
  explicit event_pool_one_worker(std::atomic<long>& seen)
      : sub_(events_.subscribe<tick>(
            [&seen](const tick&) { seen.fetch_add(1, std::memory_order_release); })) {
    events_.start(1);
  }
  ~event_pool_one_worker() { events_.stop(); }
  // The counter goes unused here, since the constructor has already bound it to the subscriber;
  // the parameter keeps the signature that post_and_wait calls.
  void post(std::atomic<long>&, tick t) { events_.post(t); }

 private:
  comm::event_pool events_{"BENCHEV"};
  comm::event_pool::subscription sub_;
};

// Posts `burst` events, then waits until the one worker has run them all; with a burst of 1
// this is the post-to-dispatch latency.
template <class Target>
void post_and_wait(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  std::atomic<long> seen{0};
  Target target(seen);
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) target.post(seen, tick{i});
    // The counter is never reset, so the target is a running total: with a burst of 1000 the third
    // pass waits for 3000. Each pass thus starts with all earlier events handled.
    wait_for(seen, sent += burst);
  }
  state.SetItemsProcessed(state.iterations() * burst);
}

// Accepts the counter that post_and_wait passes to every target's constructor and drops it,
// because raw_asio receives it with each post.
struct raw_asio_target : raw_asio {
  explicit raw_asio_target(std::atomic<long>&) {}
};

void BM_EventPool(benchmark::State& state) { post_and_wait<event_pool_one_worker>(state); }
void BM_AsioPost(benchmark::State& state) { post_and_wait<raw_asio_target>(state); }
BENCHMARK(BM_EventPool)->Arg(1)->Arg(1000)->UseRealTime();
BENCHMARK(BM_AsioPost)->Arg(1)->Arg(1000)->UseRealTime();

// 4 MiB of reply text like the engine's photo listings: ids, dates, paths, hex digests and
// scores that vary from row to row (a repeated value would compress unrealistically well).
const std::string& payload() {
  // Built once from a fixed seed, so both deflate benchmarks compress the same text.
  static const std::string text = [] {
    std::mt19937_64 rng(42);
    const char* words[] = {"Holiday", "Family", "Sea", "Birthday", "Garden", "Snow", "City"};
    std::string all;
    for (int id = 0; all.size() < (4u << 20); ++id) {
      json::value row = json::value::make_object();
      row["id"] = id;
      row["date"] = "20" + std::to_string(10 + rng() % 15) + ":0" + std::to_string(1 + rng() % 9) +
                    ":1" + std::to_string(rng() % 9) + " 1" + std::to_string(rng() % 9) + ":" +
                    std::to_string(10 + rng() % 50);
      row["path"] = std::string("/home/user/Pictures/") + words[rng() % 7] + "/IMG_" +
                    std::to_string(rng() % 100000) + ".JPG";
      // Sixteen hex digits and the terminating zero take 17 of the 24 bytes.
      char digest[24];
      std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(rng()));
      row["tiger"] = std::string(digest);
      row["width"] = 1000 + static_cast<int>(rng() % 5000);
      row["faces"] = static_cast<int>(rng() % 5);
      row["score"] = static_cast<double>(rng() % 1000) / 1000.0;
      json::encode_json(all, row);
      all += '\n';
    }
    // The last row overshoots and is cut off here. Exactly 4 MiB makes 256 full batches in 64
    // messages, so the loops below can read kBatch bytes at every step without passing the end.
    all.resize(4u << 20);
    return all;
  }();
  return text;
}
constexpr std::size_t kBatch = 16384;
constexpr std::size_t kMessage = 65536;

void BM_DeflateOurs(benchmark::State& state) {
  const std::string& text = payload();
  // One deflater serves all passes, as the single z_stream does in BM_DeflateRawZlib.
  comm::zlib_deflate deflater;
  std::string out;
  std::size_t produced = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < text.size(); at += kBatch) {
      // True for every fourth batch: at = 49152 gives 65536, a whole message.
      const bool message_end = (at + kBatch) % kMessage == 0;
      out.clear();
      deflater.deflate(out, {boost::asio::const_buffer(text.data() + at, kBatch)},
                       message_end ? comm::zlib_deflate::SYNC_FLUSH : comm::zlib_deflate::NO_FLUSH);
      produced += out.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Compressed size over plain size, so a smaller figure means better compression.
  state.counters["ratio"] = static_cast<double>(produced) / (state.iterations() * text.size());
}
BENCHMARK(BM_DeflateOurs)->Unit(benchmark::kMillisecond);

void BM_DeflateRawZlib(benchmark::State& state) {
  const std::string& text = payload();
  z_stream strm{};
  deflateInit(&strm, 1);
  // deflateBound needs the initialized stream, so this follows deflateInit. The buffer is sized
  // for one batch, though a flush may also bring out data held back from earlier ones; the loop
  // below takes care of that.
  std::string out(deflateBound(&strm, kBatch) + 256, '\0');
  std::size_t produced = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < text.size(); at += kBatch) {
      const bool message_end = (at + kBatch) % kMessage == 0;
      // The cast is needed because next_in is not a pointer to const here; deflate only reads the
      // input.
      strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
      strm.avail_in = kBatch;
      // A completely filled buffer may mean that more output is waiting, so deflate is called
      // again with the same flush mode until it leaves room. By then the batch is consumed and any
      // flush is complete.
      do {
        strm.next_out = reinterpret_cast<Bytef*>(out.data());
        strm.avail_out = static_cast<uInt>(out.size());
        deflate(&strm, message_end ? Z_SYNC_FLUSH : Z_NO_FLUSH);
        produced += out.size() - strm.avail_out;
      } while (strm.avail_out == 0);
    }
  }
  deflateEnd(&strm);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["ratio"] = static_cast<double>(produced) / (state.iterations() * text.size());
}
BENCHMARK(BM_DeflateRawZlib)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
