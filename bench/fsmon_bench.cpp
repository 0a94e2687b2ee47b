// The folder monitor beside bare system calls, in one run.
//
// Changes: 10,000 new names (hard links, one IN_CREATE each, so the kernel queue holds them
// all) pass through our inotify notifier, the FSMON thread and the change queue to a consumer,
// beside a bare inotify read loop that only counts the same events.  Both start with the events
// already queued in the kernel.  The live pair makes the names while the reader runs: ours
// beside the inotifywait tool (-m -r), whose printed lines are counted.
//
// Comparison: a start-up comparison of an unchanged tree of 50,000 files (every file known, so
// every one is looked at) beside a bare walk that lists each folder and lstat()s each entry.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/conversion.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fsmon/inotify_notifier.hpp"
#include "fsmon/monitor.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Linux holds 16,384 events per inotify instance by default. Past that limit it drops events, and
// the bare read loop, which waits for this many creations, would never finish. All links also
// share one inode, whose link count is capped by the file system (65,000 on ext4).
constexpr int change_count = 10000;
constexpr int tree_folders = 100;
constexpr int files_per_folder = 500;

fs::path scratch() {
  static const fs::path dir =
      fs::temp_directory_path() / ("fsmon_bench_" + std::to_string(getpid()));
  return dir;
}

// The source file lies beside the watched folder, not in it, so making it raises no event there.
// It stays for the next iteration; the destructor removes just the folder of links.
struct fresh_folder {
  fresh_folder() : path(scratch() / "changes") {
    fs::remove_all(path);
    fs::create_directories(path);
    source = scratch() / "source.jpg";
    if (!fs::exists(source)) std::ofstream(source) << "x";
  }
  ~fresh_folder() { fs::remove_all(path); }
  // link() creates a name without opening, writing or closing a file, so each name costs one
  // event. It fails on a name that exists, so the folder must be empty.
  void link_all() const {
    for (int i = 0; i < change_count; ++i) {
      const std::string name = (path / (std::to_string(i) + ".jpg")).string();
      if (::link(source.c_str(), name.c_str()) != 0) throw std::runtime_error("link failed");
    }
  }
  fs::path path;
  fs::path source;
};

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void consume_through_monitor(fsmon::queue& q) {
  bool empty = false;
  for (int got = 0; got < change_count; ++got) benchmark::DoNotOptimize(q.pop(empty));
}

// Holds the monitor thread's first call until the bench lets it go, so that the thread is
// running and the kernel's queue full when the clock starts.
class gated_notifier : public fsmon::change_notifier {
 public:
  explicit gated_notifier(std::shared_ptr<fsmon::change_notifier> inner)
      : inner_(std::move(inner)) {}
  // Does not open the gate: a thread still held in next_changes stays held, so open() has to come
  // before the monitor is stopped.
  void stop() override { inner_->stop(); }
  fsmon::item next_change() override { return inner_->next_change(); }
  void next_changes(std::vector<fsmon::item>& out) override {
    {
      // The inner scope drops the lock before the inner call, which may block. Once open_ is set,
      // later calls find the condition true and pass straight through.
      std::unique_lock lock(mutex_);
      waiting_ = true;
      // The bench and the monitor thread wait on the same condition variable for different flags,
      // hence notify_all and a predicate on each wait.
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    inner_->next_changes(out);
  }
  void wait_until_waiting() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<fsmon::change_notifier> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are guarded by mutex_ and go from false to true once, with no way back, so each
  // iteration needs a new gate.
  bool waiting_ = false;
  bool open_ = false;
};

void BM_Changes_Ours_NotifierMonitorQueue(benchmark::State& state) {
  for (auto _ : state) {
    fresh_folder folder;
    auto notifier = std::make_shared<gated_notifier>(
        std::make_shared<fsmon::inotify_notifier>(folder.path.string(), fsmon::name_list{}));
    // The factory ignores its arguments and hands out the one gated notifier. It must be installed
    // before the monitor is created.
    fsmon::set_notifier_factory(
        [&](const std::string&, const fsmon::name_list&) { return notifier; });
    auto monitor = fsmon::monitor::create(folder.path.string(), {});
    fsmon::queue q;
    monitor->start(q);
    notifier->wait_until_waiting();
    // The gate is shut, so the events pile up in the kernel and the cost of making the links stays
    // outside the timing.
    folder.link_all();
    const auto start = clock_type::now();
    notifier->open();
    consume_through_monitor(q);
    state.SetIterationTime(seconds_since(start));
    monitor->stop();
    // The lambda refers to the local notifier, so it must not remain installed after this
    // iteration ends.
    fsmon::set_notifier_factory({});
  }
  state.SetItemsProcessed(state.iterations() * change_count);
}
BENCHMARK(BM_Changes_Ours_NotifierMonitorQueue)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Changes_Peer_BareInotifyLoop(benchmark::State& state) {
  // An event here takes 32 bytes: a 16-byte header and a name such as "9999.jpg" padded to 16. One
  // read can thus return up to 8,192 events, and 10,000 need at least two.
  std::vector<char> buffer(256 * 1024);
  for (auto _ : state) {
    fresh_folder folder;
    const int fd = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(
        fd, folder.path.c_str(),
        IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    folder.link_all();
    const auto start = clock_type::now();
    int got = 0;
    while (got < change_count) {
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if ((e->mask & IN_CREATE) && e->len) ++got;
        // len counts the padding after the name, so this lands exactly on the next header.
        at += sizeof(inotify_event) + e->len;
      }
    }
    state.SetIterationTime(seconds_since(start));
    close(fd);
  }
  state.SetItemsProcessed(state.iterations() * change_count);
}
BENCHMARK(BM_Changes_Peer_BareInotifyLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Live_Ours_MakeAndReceive(benchmark::State& state) {
  for (auto _ : state) {
    fresh_folder folder;
    auto monitor = fsmon::monitor::create(folder.path.string(), {});
    fsmon::queue q;
    monitor->start(q);
    // The clock starts before the names are made, so the figure covers link() as well as delivery,
    // as in the inotifywait run.
    const auto start = clock_type::now();
    folder.link_all();
    consume_through_monitor(q);
    state.SetIterationTime(seconds_since(start));
    monitor->stop();
  }
  state.SetItemsProcessed(state.iterations() * change_count);
}
BENCHMARK(BM_Live_Ours_MakeAndReceive)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Live_Peer_Inotifywait(benchmark::State& state) {
  for (auto _ : state) {
    fresh_folder folder;
    int out[2];
    if (pipe(out) != 0) state.SkipWithError("pipe");
    const pid_t child = fork();
    if (child == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      // Line-buffered, or its last lines would wait in its buffer for events that never come.
      execlp("stdbuf", "stdbuf", "-oL", "inotifywait", "-m", "-r", "-q", "-e", "create", "--format",
             "%w%f", folder.path.c_str(), static_cast<char*>(nullptr));
      // Reached when stdbuf cannot be started. The pipe then closes, poll() returns and fgets()
      // finds the end of the stream. _exit leaves the parent's copied stdio buffers and exit
      // handlers alone.
      _exit(127);
    }
    // While the parent kept a write end open, the child's death would never show as end of file.
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[4096];
    // It prints nothing before its watches are set: make names until one of them is printed.
    pollfd ready{out[0], POLLIN, 0};
    // Each round waits up to 10 ms for output, then adds another name: ready0, ready1 and so on.
    for (int i = 0; poll(&ready, 1, 10) == 0; ++i)
      std::ofstream(folder.path / ("ready" + std::to_string(i))) << "";
    if (!fgets(line, sizeof line, lines)) state.SkipWithError("inotifywait did not start");
    const auto start = clock_type::now();
    folder.link_all();
    int got = 0;
    // Lines for leftover ready names may still arrive and add 0; a line ending in "/17.jpg" adds
    // 1. End of file also ends the loop.
    while (got < change_count && fgets(line, sizeof line, lines))
      got += std::strstr(line, "/ready") == nullptr;
    state.SetIterationTime(seconds_since(start));
    // With -m the tool runs until killed. stdbuf execs it in place, so child is its process id;
    // waitpid then reaps it.
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    fclose(lines);
  }
  state.SetItemsProcessed(state.iterations() * change_count);
}
BENCHMARK(BM_Live_Peer_Inotifywait)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- the start-up comparison ------------------------------------------------------------

const fs::path& tree_root() {
  // Built on first use and shared by both comparison benchmarks, which ask for it before their
  // loops, so its cost is not timed.
  static const fs::path root = [] {
    const fs::path r = scratch() / "tree";
    fs::remove_all(r);
    for (int d = 0; d < tree_folders; ++d) {
      const fs::path folder = r / ("folder" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < files_per_folder; ++f)
        std::ofstream(folder / ("photo" + std::to_string(f) + ".jpg")) << "jpeg";
    }
    return r;
  }();
  return root;
}

fsmon::tree_state known_state() {
  fsmon::tree_state state;
  for (const auto& e : fs::recursive_directory_iterator(tree_root())) {
    if (!e.is_regular_file()) continue;
    struct stat st;
    ::stat(e.path().c_str(), &st);
    const fs::path rel = fs::relative(e.path(), tree_root());
    // Keyed by folder relative to the root, then by file name: folder3/photo7.jpg becomes
    // state["folder3"]["photo7.jpg"] with size 4 and its modification time in whole seconds.
    state[rel.parent_path().string()][rel.filename().string()] = {
        static_cast<std::uint32_t>(st.st_size), boost::posix_time::from_time_t(st.st_mtime)};
  }
  return state;
}

void BM_Diff_Ours_Unchanged50k(benchmark::State& state) {
  const fsmon::tree_state known = known_state();
  auto monitor = fsmon::monitor::create(tree_root().string(), {"Tandorelle Data"});
  for (auto _ : state) {
    // A fresh copy, made before the clock starts, keeps anything diff_tree does to its argument
    // out of the next round.
    fsmon::tree_state copy = known;
    fsmon::queue q;
    const auto start = clock_type::now();
    monitor->diff_tree(copy, q, {});
    state.SetIterationTime(seconds_since(start));
    if (!q.empty()) state.SkipWithError("an unchanged tree reported changes");
  }
  state.SetItemsProcessed(state.iterations() * tree_folders * files_per_folder);
}
BENCHMARK(BM_Diff_Ours_Unchanged50k)->UseManualTime()->Unit(benchmark::kMillisecond);

std::size_t bare_walk(const std::string& path) {
  std::size_t files = 0;
  DIR* dir = opendir(path.c_str());
  if (!dir) return 0;
  while (const dirent* e = readdir(dir)) {
    // Also skips "." and "..", which would otherwise make the recursion endless.
    if (e->d_name[0] == '.') continue;
    struct stat st;
    // Looks the name up relative to the open folder, so no full path is built per file. A symbolic
    // link is not followed and counts as a file.
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode))
      files += bare_walk(path + "/" + e->d_name);
    else
      ++files;
  }
  closedir(dir);
  return files;
}

void BM_Diff_Peer_BareWalkWithLstat(benchmark::State& state) {
  const std::string root = tree_root().string();
  for (auto _ : state) {
    const auto start = clock_type::now();
    benchmark::DoNotOptimize(bare_walk(root));
    state.SetIterationTime(seconds_since(start));
  }
  state.SetItemsProcessed(state.iterations() * tree_folders * files_per_folder);
}
BENCHMARK(BM_Diff_Peer_BareWalkWithLstat)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scratch());
  return 0;
}
