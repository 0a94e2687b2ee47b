/*
 * Drives the logger through TD_LOG and compares what recording sinks received, line by line. The
 * fixture installs a clock that moves only when told and registers a sink at INFO, so the time in
 * every expected line is fixed. Tests that need another level or a view of the date lines register
 * a further sink for their own duration. Threads are joined or held at a barrier before their
 * results are compared. The core, MAIN, the console sink and the module numbering belong to the
 * process, so a test that removes a shared sink adds it again.
 */
#include "applog/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "applog/module.hpp"
#include "applog/ostream_sink.hpp"
#include "applog/testing.hpp"

namespace logger_test {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using applog::module;
using applog::scoped_module;
using applog::testing::fake_clock;
using applog::testing::recording_sink;
using applog::testing::scoped_clock;
using applog::testing::scoped_sink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The day most expected times build on; a time of day is added to it to get an instant.
const auto march_5 = sys_days{2013y / March / 5};

// Gives the label of a thread that has entered no thread module: its kernel thread id as eight
// upper-case hexadecimal digits, so id 4660 gives 00001234. It reads the calling thread's id and
// therefore has to run on the thread whose label is wanted.
std::string this_thread_identity() {
  char text[32];
  std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(::gettid()));
  return text;
}

// Runs `body` on a thread of its own and waits for it; a failure inside is reported here.
template <class F>
void on_new_thread(F body) {
  // An exception that leaves a std::thread's function ends the process, so it is carried out
  // through this pointer. join() orders the write before the read below, and no lock is needed.
  std::exception_ptr error;
  std::thread([&] {
    try {
      body();
    } catch (...) {
      error = std::current_exception();
    }
  }).join();
  if (error) std::rethrow_exception(error);
}

class LoggerTest : public ::testing::Test {
 protected:
  // The order of the members matters: installed_clock_ refers to clock_ and registered_info_ takes
  // info_, so each is built after what it uses and destroyed before it.
  fake_clock clock_{march_5 + 9h + 41min + 7s + 318512us};
  scoped_clock installed_clock_{clock_};
  std::shared_ptr<recording_sink> info_ = std::make_shared<recording_sink>(applog::INFO);
  scoped_sink registered_info_{info_};
};

TEST_F(LoggerTest, ThreadModuleLinesCarryTimeLabelAndLevel) {
  // A second sink with a higher threshold shows that one record goes to each sink by that sink's
  // own level: the DEBUG line appears here and not in info_.
  auto trace = std::make_shared<recording_sink>(applog::TRACE);
  scoped_sink registered(trace);
  on_new_thread([&] {
    scoped_module scope(module("FSMON", module::thread_module), applog::INFO);
    // Moves the time between entering and leaving, so the enter line keeps .318 while the later
    // lines show .402, cut from 402999us.
    clock_.set(march_5 + 9h + 41min + 7s + 402999us);
    TD_LOG(applog::DEBUG) << "scan " << 42;
  });
  EXPECT_THAT(info_->lines(), ElementsAre("- 09:41:07.318 FSMON    INFO: thread enter\n",
                                          "- 09:41:07.402 FSMON    INFO: thread leave\n"));
  EXPECT_THAT(trace->lines(), ElementsAre("- 09:41:07.318 FSMON    INFO: thread enter\n",
                                          "- 09:41:07.402 FSMON    DEBUG: \t\tscan 42\n",
                                          "- 09:41:07.402 FSMON    INFO: thread leave\n"));
}

// A name from outside cannot forge a line that reads as the engine's own, nor colour the
// terminal of whoever reads the log; the engine's own multi-line records keep their lines.
TEST_F(LoggerTest, ControlCharactersOfTextsAreEscapedAndOnlyOwnLinesBreak) {
  // The line feed has to come out as a backslash and an n, which leaves the forged text in the
  // middle of one line.
  const std::string forged = "new\nline 2026-12-17 ERROR: forged.jpg";
  TD_LOG(applog::INFO) << "CREATE_FILE '" << forged << "'";
  TD_LOG(applog::INFO) << std::string("\x1b[31mred\x1b[0m\r\x7f\ttab");
  // A C1 control in UTF-8 (U+009B, a terminal's CSI), whole and cut between two insertions.
  TD_LOG(applog::INFO) << "\xc2\x9b"
                       << "2J " << '\xc2' << '\x9b' << " caf\xc3\xa9";
  // The same record holds a break of its own, which stays, and a line feed from the forged text,
  // which is escaped.
  TD_LOG(applog::ERROR) << "invalid clock" << applog::line_break << "\tlocal: " << forged;
  // Inside lines only the carriage return and line feed pass; the escape byte is still written out
  // as text.
  TD_LOG(applog::INFO) << "head" << applog::lines{"\r\n  a: 1\x1b\n}"};
  // A plain stream has no line_buffer behind it, so the operator writes the bytes unchanged.
  std::ostringstream plain;
  plain << applog::lines{"a\nb"} << applog::line_break;
  EXPECT_EQ(plain.str(), "a\nb\n");
  EXPECT_THAT(info_->lines(),
              ElementsAre("- 09:41:07.318 MAIN     INFO: CREATE_FILE 'new\\nline 2026-12-17 ERROR: "
                          "forged.jpg'\n",
                          "- 09:41:07.318 MAIN     INFO: \\x1b[31mred\\x1b[0m\\r\\x7f\ttab\n",
                          "- 09:41:07.318 MAIN     INFO: \\u009b2J \\u009b caf\xc3\xa9\n",
                          "- 09:41:07.318 MAIN     ERROR: invalid clock\n\tlocal: new\\nline "
                          "2026-12-17 ERROR: forged.jpg\n",
                          "- 09:41:07.318 MAIN     INFO: head\r\n  a: 1\\x1b\n}\n"));

  // Bytes that are not UTF-8 (a name from a FAT card, an old archive), and the characters that
  // make a viewer break the line or show it reversed; each piece is one insertion.
  const struct {
    // Each piece is streamed by itself, so a UTF-8 character can be split across two insertions.
    std::vector<std::string> pieces;
    // The expected message only; the prefix and the closing line feed are added at the comparison.
    const char* written;
  } texts[] = {
      {{"csi\x9b"
        "2J.jpg nel\x85 ff\xff"},
       "csi\\x9b2J.jpg nel\\x85 ff\\xff"},
      {{"\x80 \xfe \xf5\x80"}, "\\x80 \\xfe \\xf5\\x80"},  // no character starts so
      {{"caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x93\xb7 \xef\xbf\xbd"},
       "caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x93\xb7 \xef\xbf\xbd"},
      {{"a\xe2\x80\xa8"
        "b\xe2\x80\xa9"
        "c\xe2\x80\xaa\xe2\x80\xae"
        "d\xe2\x81\xa6\xe2\x81\xa9"},
       "a\\u2028b\\u2029c\\u202a\\u202ed\\u2066\\u2069"},
      // Their neighbours are ordinary characters.
      {{"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xc2\xa0"},
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xc2\xa0"},
      // Overlong forms, surrogates, beyond U+10FFFF: each byte.
      {{"\xc0\xaf \xc1\xbf \xe0\x80\xaf \xf0\x80\x80\xaf"},
       "\\xc0\\xaf \\xc1\\xbf \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf"},
      {{"\xed\xa0\x80 \xed\xbf\xbf \xf4\x90\x80\x80"},
       "\\xed\\xa0\\x80 \\xed\\xbf\\xbf \\xf4\\x90\\x80\\x80"},
      // Cut short inside one text, and at the line's end.
      {{"\xe6\x9d"
        "x \xf0\x9f\x93 \xe6"},
       "\\xe6\\x9dx \\xf0\\x9f\\x93 \\xe6"},
      // Cut between insertions: whole once the next one completes it, else each byte.
      {{"\xe2\x80", "\xa8 \xe6", "\x9d\xb1 \xf0", "\x9f", "\x93\xb7"},
       "\\u2028 \xe6\x9d\xb1 \xf0\x9f\x93\xb7"},
      {{"\xe2\x80", "x \xe6\x9d", "\xe6\x9d\xb1 \xed", "\xa0\x80 \xe0", "\x9f", ""},
       "\\xe2\\x80x \\xe6\\x9d\xe6\x9d\xb1 \\xed\\xa0\\x80 \\xe0\\x9f"},
  };
  for (const auto& t : texts) {
    info_->clear();
    {
      // The number of insertions varies, so the record is used directly instead of through TD_LOG.
      // commit() must then be called by hand, because the destructor discards an open line.
      applog::log_record record(applog::INFO);
      // An unfinished character waits for the next piece. In the last case e2 80 is followed by an
      // x, which cannot complete it, so both bytes are escaped; the e0 9f still waiting at
      // commit() is escaped too, and the empty piece changes nothing.
      for (const std::string& piece : t.pieces) record.stream() << piece;
      record.commit();
    }
    EXPECT_THAT(info_->lines(),
                ElementsAre(std::string("- 09:41:07.318 MAIN     INFO: ") + t.written + "\n"))
        << ::testing::PrintToString(t.pieces);
  }
  // A number's digits, a character and the record's own lines after a cut character.
  info_->clear();
  // The digit 5 and the x cannot complete the waiting c3, so it is escaped. The a9 that opens the
  // own lines does complete it, giving U+00E9, and the stray ff is escaped even inside lines.
  TD_LOG(applog::INFO) << "\xc3" << 5 << " \xc3" << 'x' << " \xc3" << applog::lines{"\xa9\n\xff"};
  EXPECT_THAT(info_->lines(),
              ElementsAre("- 09:41:07.318 MAIN     INFO: \\xc35 \\xc3x \xc3\xa9\n\\xff\n"));
}

// Nothing in this test enters a module; the label comes from the scope that the library opens
// before the process entry runs.
TEST_F(LoggerTest, MainThreadIsInModuleMainFromTheStart) {
  ASSERT_NE(applog::logger_instance(), nullptr);
  ASSERT_NE(applog::console_sink(), nullptr);
  EXPECT_EQ(applog::console_sink()->threshold(), applog::ERROR);
  TD_LOG(applog::INFO) << "hello";
  EXPECT_THAT(info_->lines(), ElementsAre("- 09:41:07.318 MAIN     INFO: hello\n"));
}

TEST_F(LoggerTest, DisabledRecordFormatsNothing) {
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  // TD_LOG is a for loop whose condition is the record, so an empty record skips the body and
  // count() is not called.
  TD_LOG(applog::DEBUG) << count();
  // NONE is negative, and the constructor turns it away before asking the core.
  TD_LOG(applog::NONE) << count();
  EXPECT_EQ(evaluated, 0);
  TD_LOG(applog::INFO) << count();
  EXPECT_EQ(evaluated, 1);
}

TEST_F(LoggerTest, NoSinkMeansEveryRecordIsEmpty) {
  // Keeps the console sink alive and at hand, so that it can be registered again at the end.
  const auto console = applog::console_sink();
  applog::remove_sink(console);
  applog::remove_sink(info_);
  // FATAL is the lowest level a record can open at, so an empty record here means that no sink
  // admits anything.
  EXPECT_FALSE(applog::log_record(applog::FATAL));
  applog::add_sink(info_);
  // The temporary is open but never committed; its destructor discards it and no line is written.
  EXPECT_TRUE(applog::log_record(applog::FATAL));
  applog::add_sink(console);
}

// The threshold itself is admitted, and lower numbers are more severe: a sink at ERROR (1) takes
// ERROR but not INFO (3).
TEST_F(LoggerTest, EachSinkAdmitsUpToItsThreshold) {
  auto errors = std::make_shared<recording_sink>(applog::ERROR);
  scoped_sink registered(errors);
  TD_LOG(applog::INFO) << "info";
  TD_LOG(applog::ERROR) << "error";
  EXPECT_THAT(info_->lines(), ElementsAre("- 09:41:07.318 MAIN     INFO: info\n",
                                          "- 09:41:07.318 MAIN     ERROR: error\n"));
  EXPECT_THAT(errors->lines(), ElementsAre("- 09:41:07.318 MAIN     ERROR: error\n"));
}

// A sink whose admitted level depends on the modules a thread entered.
class verbose_module_sink : public recording_sink {
 public:
  verbose_module_sink() : recording_sink(applog::INFO) {}
  // Raises the admitted level to TRACE for the module VERBOSE and leaves any other module to the
  // base class.
  applog::log_level level(const module& m, applog::log_level inherited) const override {
    if (m.name() == "VERBOSE") return applog::TRACE;
    return recording_sink::level(m, inherited);
  }
};

TEST_F(LoggerTest, AdmissionFollowsEachThreadsModules) {
  auto sink = std::make_shared<verbose_module_sink>();
  scoped_sink registered(sink);
  // The first barrier holds both threads until VERBOSE is entered; the second keeps its scope open
  // until the plain thread has logged. Without them the plain record might be opened when no
  // module is active, and the test would prove nothing.
  std::barrier entered(2), checked(2);
  std::thread verbose([&] {
    {
      scoped_module scope(module("VERBOSE", module::thread_module), applog::INFO);
      entered.arrive_and_wait();
      TD_LOG(applog::DEBUG) << "verbose debug";
      checked.arrive_and_wait();
    }
    TD_LOG(applog::DEBUG) << "after leaving";  // the module is gone: INFO again
  });
  std::thread plain([&] {
    TD_LOG(applog::DEBUG) << "plain debug";  // opened before and after the other entered
    entered.arrive_and_wait();
    TD_LOG(applog::DEBUG) << "plain debug";
    checked.arrive_and_wait();
  });
  verbose.join();
  plain.join();
  // The enter and leave lines at INFO reach this sink too, so only DEBUG lines are kept. The
  // messages spell debug in lower case and cannot match by accident.
  std::vector<std::string> debug_lines;
  for (const std::string& line : sink->lines())
    if (line.find("DEBUG") != std::string::npos) debug_lines.push_back(line);
  EXPECT_THAT(debug_lines, ElementsAre(HasSubstr("VERBOSE  DEBUG: \t\tverbose debug")));
}

TEST_F(LoggerTest, LabelsFollowThreadModules) {
  // Filled in on the new thread and read after the join, since the id differs from run to run.
  std::string identity;
  on_new_thread([&] {
    identity = this_thread_identity();
    // Logging first puts the hexadecimal label into use, which is why the next enter line names it
    // as the old label.
    TD_LOG(applog::INFO) << "before";
    { scoped_module scope(module("LIBRARY", module::thread_module), applog::INFO); }
    // A label outlives its module: after leaving, the thread still writes as LIBRARY until another
    // thread module replaces it.
    TD_LOG(applog::INFO) << "after leaving";
    { scoped_module scope(module("LIBRARY", module::thread_module), applog::INFO); }
    scoped_module scope(module("TENLETTERS", module::thread_module), applog::INFO);
    // Its kind stays empty, so the destructor writes no leave line either.
    scoped_module unnamed_other(module("", 0), applog::INFO);  // not a thread module: silent
  });
  const std::string t = "- 09:41:07.318 ";
  EXPECT_THAT(info_->lines(),
              ElementsAre(t + identity + " INFO: before\n",
                          t + "LIBRARY  INFO: thread enter (rename from " + identity + ")\n",
                          t + "LIBRARY  INFO: thread leave\n", t + "LIBRARY  INFO: after leaving\n",
                          t + "LIBRARY  INFO: thread enter\n",  // same name again
                          t + "LIBRARY  INFO: thread leave\n",
                          t + "TENLETTERS INFO: thread enter (rename from LIBRARY )\n",
                          t + "TENLETTERS INFO: thread leave\n"));
}

TEST_F(LoggerTest, ShortModuleNamePaddedAndIdentityBeforeAnyModule) {
  // This thread logs nothing before it enters, so the enter line has no rename part and ends right
  // after the words.
  on_new_thread([&] { scoped_module scope(module("BG", module::thread_module), applog::INFO); });
  EXPECT_THAT(info_->lines().at(0), HasSubstr(" BG       INFO: thread enter\n"));
}

TEST_F(LoggerTest, SecondThreadModuleIsRefused) {
  auto errors = std::make_shared<recording_sink>(applog::ERROR);
  scoped_sink registered(errors);
  on_new_thread([&] {
    scoped_module first(module("FIRST", module::thread_module), applog::INFO);
    try {
      // The constructor throws, so second never exists and its destructor writes no leave line.
      scoped_module second(module("SECOND", module::thread_module), applog::INFO);
      ADD_FAILURE() << "a second thread module was entered";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "cannot enter two thread modules in single thread");
    }
    // The refused entry must leave the label as it was.
    TD_LOG(applog::INFO) << "still first";
  });
  EXPECT_THAT(errors->lines(),
              ElementsAre(HasSubstr("FIRST    ERROR: additional thread module entered\n")));
  EXPECT_THAT(info_->lines(), ::testing::Contains(HasSubstr("FIRST    INFO: still first\n")));
}

TEST_F(LoggerTest, NumberedModulesCountPerName) {
  // The numbering is process-wide, so the test looks at consecutive numbers, not at 0.
  std::string names[2];
  for (std::string& name : names) {
    // The module is only made, not entered: the number is taken by the constructor, whichever
    // thread calls it.
    on_new_thread(
        [&] { name = module("NUMTEST", module::numbered | module::thread_module).name(); });
  }
  ASSERT_THAT(names[0], ::testing::MatchesRegex("NUMTEST[0-9]+"));
  // substr(7) skips the seven letters of NUMTEST, so NUMTEST4 must be followed by NUMTEST5.
  EXPECT_EQ(names[1], "NUMTEST" + std::to_string(std::stoull(names[0].substr(7)) + 1));
  EXPECT_EQ(module("NUMTEST", 0).name(), "NUMTEST");  // unnumbered: the name as given
}

TEST_F(LoggerTest, ActiveThreadsInOrderOfFirstUseWithoutPadding) {
  // Three parties: the two threads and the test itself. The second barrier keeps both threads
  // alive while the report is read.
  std::barrier ready(3), done(3);
  std::string identity;
  std::thread alpha([&] {
    scoped_module scope(module("ALPHA", module::thread_module), applog::INFO);
    ready.arrive_and_wait();
    done.arrive_and_wait();
  });
  std::thread anonymous([&] {
    // ALPHA arrives here only after entering its module, which fixes its place before this thread
    // in the report.
    ready.arrive_and_wait();  // after ALPHA's first use
    identity = this_thread_identity();
    // No sink admits this record, yet it counts as the thread's first use and puts its label into
    // the report.
    TD_LOG(applog::DEBUG) << "first use";
    done.arrive_and_wait();
  });
  ready.arrive_and_wait();
  // Wait for the anonymous thread's first use without sleeping: poll the report.
  std::string text;
  // "MAIN ALPHA" has 10 characters, 11 with the blank after it, so a longer text means that the
  // third label is there. The bound on the loop turns a missing label into a failed comparison
  // instead of a hang.
  for (int i = 0; i < 100000 && (text = applog::active_threads_text()).size() <= 11; ++i)
    std::this_thread::yield();
  EXPECT_EQ(text, "MAIN ALPHA " + identity);
  done.arrive_and_wait();
  alpha.join();
  anonymous.join();
  // Threads that have ended drop out of the report.
  EXPECT_EQ(applog::active_threads_text(), "MAIN");
}

TEST_F(LoggerTest, DateLineAtFirstRecordOfEachDayEvenWhenNotAdmitted) {
  clock_.set(march_5 + 23h + 59min + 59s + 900ms);
  // A sink of its own, so that its calls start with the first date line it receives.
  auto sink = std::make_shared<recording_sink>(applog::INFO);
  scoped_sink registered(sink);
  TD_LOG(applog::DEBUG) << "not admitted";  // first record: first date line
  TD_LOG(applog::INFO) << "last of the day";
  TD_LOG(applog::DEBUG) << "still not admitted";                  // taken by the quick path
  clock_.advance(200ms);                                          // 00:00:00.100 on 6 March
  TD_LOG(applog::DEBUG) << "after midnight";                      // date line, no line
  on_new_thread([] { TD_LOG(applog::INFO) << "other thread"; });  // no second date line
  // calls() also keeps the date lines and the two flags passed to write(), which the lists from
  // lines() leave out.
  const auto calls = sink->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].text, "- Tue, 05 Mar 2013\n");
  EXPECT_TRUE(calls[0].date_line);
  // The first date line a sink gets is not a change of day; only the one after midnight carries
  // new_day.
  EXPECT_FALSE(calls[0].new_day);
  EXPECT_EQ(calls[1].text, "- 23:59:59.900 MAIN     INFO: last of the day\n");
  EXPECT_EQ(calls[2].text, "- Wed, 06 Mar 2013\n");
  EXPECT_TRUE(calls[2].date_line);
  EXPECT_TRUE(calls[2].new_day);
  EXPECT_THAT(calls[3].text, HasSubstr("00:00:00.100 "));
  EXPECT_THAT(calls[3].text, HasSubstr("INFO: other thread\n"));
}

TEST_F(LoggerTest, LocalTimeFollowsTheClocksOffset) {
  // 23:30 plus two hours passes midnight, so both the date line and the time of day have to come
  // from the shifted time.
  fake_clock east(march_5 + 23h + 30min, hours(2));  // 01:30 on 6 March local
  scoped_clock installed(east);
  auto sink = std::make_shared<recording_sink>(applog::INFO);
  scoped_sink registered(sink);
  TD_LOG(applog::INFO) << "x";
  const auto calls = sink->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "- Wed, 06 Mar 2013\n");
  EXPECT_EQ(calls[1].text, "- 01:30:00.000 MAIN     INFO: x\n");
}

TEST_F(LoggerTest, ExceptionWhileStreamingDiscardsTheLine) {
  // Throws after "partial " is already in the stream. Unwinding skips the commit in the loop and
  // runs the record's destructor, which discards the line.
  auto fail = []() -> int { throw std::runtime_error("boom"); };
  EXPECT_THROW(TD_LOG(applog::INFO) << "partial " << fail(), std::runtime_error);
  EXPECT_TRUE(info_->lines().empty());
  // The next line must not begin with what was left of the discarded one.
  TD_LOG(applog::INFO) << "next";
  EXPECT_THAT(info_->lines(), ElementsAre("- 09:41:07.318 MAIN     INFO: next\n"));
}

class throwing_sink : public applog::filter_sink {
 public:
  throwing_sink() : filter_sink(applog::TRACE) {}
  // Fails for date lines and log lines alike.
  void write(const std::string&, bool, bool) override { throw std::runtime_error("disk gone"); }
};

TEST_F(LoggerTest, SinkFailureReachesNeitherTheCallerNorOtherSinks) {
  auto bad = std::make_shared<throwing_sink>();
  scoped_sink registered(bad);  // its first date line throws too
  // The core absorbs the sink's exception at commit, and info_ still gets its line.
  EXPECT_NO_THROW(TD_LOG(applog::INFO) << "kept");
  EXPECT_THAT(info_->lines(), ElementsAre("- 09:41:07.318 MAIN     INFO: kept\n"));
}

TEST_F(LoggerTest, OpenRecordStillReachesASinkRemovedMeanwhile) {
  applog::log_record record(applog::INFO);
  ASSERT_TRUE(record);
  // The sinks are chosen when the record opens, so removing one now does not take this line from
  // it.
  applog::remove_sink(info_);
  record.stream() << "late";
  record.commit();
  // commit() leaves the record empty, so its destructor has nothing to discard.
  EXPECT_FALSE(record);
  EXPECT_THAT(info_->lines(), ElementsAre("- 09:41:07.318 MAIN     INFO: late\n"));
  // Puts the sink back, as the fixture still treats it as registered.
  applog::add_sink(info_);
}

TEST_F(LoggerTest, StreamFormattingDoesNotLeakIntoTheNextRecord) {
  // std::hex stays set on a stream until it is changed, so the second 255 would print as ff if the
  // formatting were carried over.
  TD_LOG(applog::INFO) << std::hex << 255;
  TD_LOG(applog::INFO) << 255;
  EXPECT_THAT(info_->lines(), ElementsAre(HasSubstr("INFO: ff\n"), HasSubstr("INFO: 255\n")));
}

TEST_F(LoggerTest, ManyThreadsWhileSinksComeAndGo) {
  constexpr int threads = 8, records = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      // Entered at DEBUG, so the enter and leave lines do not reach info_.
      scoped_module scope(module("WORKER", module::numbered | module::thread_module),
                          applog::DEBUG);
      for (int i = 0; i < records; ++i) {
        // Even numbers log at INFO, which info_ always admits; odd ones log at TRACE, which is
        // admitted only while a transient sink is registered. The workers thus meet both outcomes
        // while the set of sinks changes.
        TD_LOG(i % 2 == 0 ? applog::INFO : applog::TRACE) << "record " << t << "/" << i;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    // Registered and removed again within each pass.
    scoped_sink transient(std::make_shared<recording_sink>(applog::TRACE));
  }
  for (std::thread& w : workers) w.join();
  std::size_t info_lines = 0;
  for (const std::string& line : info_->lines())
    if (line.find("INFO: record ") != std::string::npos) ++info_lines;
  // 8 threads with 500 records each make 4000, and half of them are INFO: exactly 2000 lines, none
  // lost or doubled.
  EXPECT_EQ(info_lines, static_cast<std::size_t>(threads * records / 2));
}

TEST(OstreamSink, DateLineWaitsForTheNextLineAndTheLatestWins) {
  std::ostringstream out;
  // write() is called directly, without the core; it takes no level, so the threshold plays no
  // part here.
  applog::ostream_sink sink(out, applog::ERROR);
  sink.write("- Tue, 05 Mar 2013\n", true, false);
  EXPECT_EQ(out.str(), "");
  // Replaces the date line still held back, so the one for 5 March is never printed.
  sink.write("- Wed, 06 Mar 2013\n", true, true);
  sink.write("line one\n", false, false);
  // The held date line went out with line one and is not repeated.
  sink.write("line two\n", false, false);
  EXPECT_EQ(out.str(), "- Wed, 06 Mar 2013\nline one\nline two\n");
}

}  // namespace
}  // namespace logger_test
