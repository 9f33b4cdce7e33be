/*
 * Checks the agent's helper functions with GoogleTest: validation of user input, rank lookup from
 * launcher environment variables, resolution of the program's own directories, and deletion of
 * files and trees. Many tests walk a local table of cases, with SCOPED_TRACE naming the row that
 * failed. One directory test starts a copy of this same binary as a child; a static initializer
 * recognizes the child by an environment variable, prints two paths and ends it before
 * GoogleTest's main can run. Tests that create files do so under a TempDir, and rank tests set
 * their variables through a ScopedRankEnvironment that must outlive the calls it serves.
 */
#include "utils.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "log.h"
#include "test_support.h"
#include "unique_fd.h"

namespace fs = std::filesystem;

namespace {

// A copy of this program, started by the directory test below, prints what it finds
// and ends before any test runs.
const bool kPrintDirectoriesAndExit = [] {
  // This runs during static initialization, when globals of other source files may not be
  // constructed yet, so the two functions called below must not depend on such globals. In an
  // ordinary run the variable is unset and the constant is simply false.
  if (std::getenv("AGENT_UTILS_TEST_PRINT_DIRECTORIES") == nullptr) return false;
  std::printf("executable=%s\nwork=%s\n", agent::get_executable_directory().c_str(),
              agent::get_work_directory().c_str());
  // _Exit does not flush stdio, and output to a pipe is buffered, so without this call the parent
  // would read nothing.
  std::fflush(stdout);
  std::_Exit(0);
}();

// The three texts are compared in full with what the thrown InputError carries, so a change of
// wording in the checks must be repeated here.
const std::string kIntervalMessage = "Invalid lock wait timeout. Enter an integer ranging from 10 to 60.";
const std::string kTaskNameMessage =
    "The task name can contain 1 to 64 characters, including only letters, digits, and special "
    "characters _-+.() and cannot start with a period (.).";
const std::string kPortMessage = "Invalid port number. Enter an integer ranging from 1 to 65535.";

// ---- Input checks --------------------------------------------------------------

TEST(NaturalNumber, Table) {
  // The columns differ where a text is made of digits but has no usable value: 9223372036854775808
  // is LONG_MAX + 1, so natural is true and value is nullopt. Leading zeros do not count towards
  // overflow, as the long row that gives 12 shows. Digits of different scripts combine by
  // position: an ASCII 1 followed by U+0968, a two, gives 1 * 10 + 2 = 12. Superscripts and
  // circled numbers are not decimal digits and fail.
  const struct {
    std::string text;
    bool natural;
    std::optional<long> value;
  } cases[] = {
      {"0", true, 0},
      {"9", true, 9},
      {"080", true, 80},
      {"00000000000000000000000000000000012", true, 12},
      {"\uff10\uff16\uff10", true, 60},                // full-width
      {"\u0661\u0662", true, 12},                      // Arabic-Indic
      {"1\u0968", true, 12},                           // scripts mixed
      {"\U00011F53", true, 3},                         // Kawi
      {"\U0001E4F9", true, 9},                         // Nag Mundari
      {"\U0001FBF9", true, 9},                         // segmented digit nine
      {"9223372036854775807", true, LONG_MAX},
      {"9223372036854775808", true, std::nullopt},     // digits, but beyond a long
      {"99999999999999999999999999999999", true, std::nullopt},
      {"", false, std::nullopt},
      {"\u00b2", false, std::nullopt},                 // superscript two
      {"1\u00b9", false, std::nullopt},
      {"\u2460", false, std::nullopt},                 // circled one
      {"\U0001FBFA", false, std::nullopt},             // just past the last digit run
      {"\u065f", false, std::nullopt},                 // just before Arabic-Indic zero
      {"\u066a", false, std::nullopt},                 // just after Arabic-Indic nine
      {"\uff1a", false, std::nullopt},                 // just after full-width nine
      {"+443", false, std::nullopt},
      {"-1", false, std::nullopt},
      {" 443", false, std::nullopt},
      {"443 ", false, std::nullopt},
      {"44a", false, std::nullopt},
      {"4.0", false, std::nullopt},
      {"1_000", false, std::nullopt},
      {"\xff", false, std::nullopt},                   // not UTF-8
      {"1\xef\xbc", false, std::nullopt},              // a cut full-width digit
      {"\xc0\xb0", false, std::nullopt},               // overlong "0"
      {std::string("1\0", 2), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(agent::check_param_is_natural_integer(c.text), c.natural);
    // Both sides are optionals, so a rejected text must give nullopt; a result of 0 would not
    // match it.
    EXPECT_EQ(agent::natural_value(c.text), c.value);
  }
}

TEST(InputChecks, DeadlockInterval) {
  // Both bounds are inclusive: 10 and 60 pass, 9 and 61 fail. The value decides, not the spelling,
  // so 060 and full-width 60 pass. A number too large for a long must end in the same InputError
  // as one that is merely out of range.
  const struct {
    std::string text;
    bool passes;
  } cases[] = {
      {"10", true},  {"60", true},  {"060", true},  {"\uff16\uff10", true}, {"0000000000000000000000030", true},
      {"9", false},  {"61", false}, {"0", false},   {"", false},            {"-5", false},
      {"\u00b2\u2070", false},      {"99999999999999999999999", false},     {"15.0", false}, {" 15", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.passes) {
      EXPECT_NO_THROW(agent::pre_check_deadlock_interval(c.text));
      continue;
    }
    // EXPECT_THROW alone would not look at the message, hence the explicit try. An exception of
    // another type passes this handler by and GoogleTest reports it as a failure.
    try {
      agent::pre_check_deadlock_interval(c.text);
      // Reached when the call returned normally; without this line a wrongly accepted text would
      // go unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const agent::InputError& error) {
      EXPECT_EQ(error.what(), kIntervalMessage);
    }
  }
}

TEST(InputChecks, Port) {
  // The last row is 2^64 followed by the digits 0443, that is 2^64 * 10000 + 443. Arithmetic that
  // wrapped at 64 bits would reduce it to 443 and accept it, so the row proves that overflow is
  // detected.
  const struct {
    std::string text;
    bool passes;
  } cases[] = {
      {"1", true},     {"443", true},   {"65535", true},  {"080", true},     {"\uff14\uff14\uff13", true},
      {"0", false},    {"65536", false}, {"+443", false}, {"44a", false},    {" 443", false},
      {"443\n", false}, {"-1", false},  {"", false},      {"\u00b3", false}, {"184467440737095516160443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.passes) {
      EXPECT_NO_THROW(agent::pre_check_ssh_port(c.text));
      continue;
    }
    try {
      agent::pre_check_ssh_port(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const agent::InputError& error) {
      EXPECT_EQ(error.what(), kPortMessage);
    }
  }
}

TEST(InputChecks, TaskName) {
  // The length limit is tested from both sides with 64 and 65 characters. The row with a period
  // and 63 letters is also 64 long, so the leading period is its sole reason to fail. The last row
  // passes an explicit length because a plain literal would stop at the NUL and become the valid
  // name "job".
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"job1", true},
      {"job.1", true},
      {"(a)+b-c_d", true},
      {"-", true},
      {"a.", true},
      {std::string(64, 'x'), true},
      {"." + std::string(63, 'x'), false},
      {std::string(65, 'x'), false},
      {".job", false},
      {".", false},
      {"", false},
      {"a b", false},
      {"j\u00f6b", false},
      {"\u0410bc", false},  // Cyrillic A
      {"job\n", false},
      {"job/1", false},
      {"job*", false},
      {std::string("job\0", 4), false},
  };
  // regex_match must consume the whole string, so the pattern needs no anchors for "job\n" or an
  // embedded NUL to be rejected.
  const std::regex pattern(agent::NAME_PATTERN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::check_task_name_is_valid(c.name), c.valid);
    // The hand-written check must say what the published pattern says.
    EXPECT_EQ(std::regex_match(c.name, pattern), c.valid);
    if (c.valid) {
      EXPECT_NO_THROW(agent::pre_check_task_name(c.name));
      continue;
    }
    try {
      agent::pre_check_task_name(c.name);
      ADD_FAILURE() << "accepted";
    } catch (const agent::InputError& error) {
      EXPECT_EQ(error.what(), kTaskNameMessage);
    }
  }
}

// ---- Rank identity -------------------------------------------------------------

using agent_test::ScopedRankEnvironment;

TEST(RankIdentity, Table) {
  // For the global rank the rows fix the order OMPI_COMM_WORLD_RANK, MPI_RANKID, PMI_RANK, PMI_ID,
  // SLURM_PROCID; for the local rank MPI_LOCALRANKID comes before SLURM_LOCALID. An empty variable
  // is skipped, but a malformed one ends the search: with PMI_ID "x1" and SLURM_PROCID "4" the
  // rank is absent, not 4.
  const struct {
    const char* what;
    std::map<std::string, std::string> environment;
    std::optional<long> global;
    std::optional<long> local;
    // True for local rank 0 and also when the local rank is unknown, so a process started without
    // a launcher acts as its own master.
    bool local_master;
    // Global rank minus local rank, for example 9 - 1 = 8, or -1 - 2 = -3. It is nullopt when
    // either rank is absent or when the subtraction would overflow a long.
    std::optional<long> node_master;
    // The complete list in order, with the warning for the global rank before the one for the
    // local rank. An empty list means that nothing may be reported.
    std::vector<std::string> warnings;
  } cases[] = {
      {"nothing set", {}, std::nullopt, std::nullopt, true, std::nullopt, {}},
      {"Open MPI", {{"OMPI_COMM_WORLD_RANK", "9"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "1"}}, 9, 1, false, 8, {}},
      {"node master", {{"OMPI_COMM_WORLD_RANK", "9"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "0"}}, 9, 0, true, 9, {}},
      {"empty first variable is skipped",
       {{"OMPI_COMM_WORLD_RANK", ""}, {"MPI_RANKID", "3"}, {"SLURM_PROCID", "7"}, {"MPI_LOCALRANKID", "2"}},
       3, 2, false, 1, {}},
      {"first variable wins", {{"OMPI_COMM_WORLD_RANK", "4"}, {"SLURM_PROCID", "7"}}, 4, std::nullopt, true,
       std::nullopt, {}},
      {"Slurm", {{"SLURM_PROCID", "12"}, {"SLURM_LOCALID", "0"}}, 12, 0, true, 12, {}},
      // What each launcher sets, as measured on this machine.
      {"hydra", {{"PMI_RANK", "5"}, {"PMI_SIZE", "8"}, {"MPI_LOCALRANKID", "1"}, {"MPI_LOCALNRANKS", "4"}}, 5, 1,
       false, 4, {}},
      {"hydra -pmi-port", {{"PMI_ID", "6"}, {"PMI_PORT", "vm:42437"}, {"MPI_LOCALRANKID", "2"}}, 6, 2, false, 4, {}},
      {"Slurm --mpi=pmi2", {{"SLURM_PROCID", "3"}, {"PMI_RANK", "3"}, {"SLURM_LOCALID", "1"}}, 3, 1, false, 2, {}},
      // Hydra inside a Slurm job hands the job's own SLURM_PROCID and SLURM_LOCALID to every rank.
      {"hydra inside an sbatch script",
       {{"SLURM_PROCID", "0"}, {"SLURM_LOCALID", "0"}, {"PMI_RANK", "3"}, {"MPI_LOCALRANKID", "3"}}, 3, 3, false, 0,
       {}},
      {"MPI_RANKID before PMI_RANK before PMI_ID",
       {{"MPI_RANKID", "1"}, {"PMI_RANK", "2"}, {"PMI_ID", "3"}}, 1, std::nullopt, true, std::nullopt, {}},
      {"PMI_RANK before PMI_ID", {{"PMI_RANK", "2"}, {"PMI_ID", "3"}}, 2, std::nullopt, true, std::nullopt, {}},
      {"empty PMI_RANK is skipped", {{"PMI_RANK", ""}, {"PMI_ID", "3"}}, 3, std::nullopt, true, std::nullopt, {}},
      {"PMI_ID no integer", {{"PMI_ID", "x1"}, {"SLURM_PROCID", "4"}}, std::nullopt, std::nullopt, true, std::nullopt,
       {"Ignoring rank variable PMI_ID: 'x1' is not an integer."}},
      {"every variable empty", {{"SLURM_PROCID", ""}, {"MPI_RANKID", ""}, {"SLURM_LOCALID", ""}}, std::nullopt,
       std::nullopt, true, std::nullopt, {}},
      {"white space, sign and zeros", {{"OMPI_COMM_WORLD_RANK", " -01 "}, {"MPI_LOCALRANKID", "\t+002\n"}}, -1, 2,
       false, -3, {}},
      {"Unicode white space", {{"MPI_RANKID", "\u00a05\u3000"}, {"SLURM_LOCALID", "0"}}, 5, 0, true, 5, {}},
      {"not an integer",
       {{"OMPI_COMM_WORLD_RANK", "abc"}, {"MPI_RANKID", "3"}, {"SLURM_LOCALID", "1 2"}},
       std::nullopt,
       std::nullopt,
       true,
       std::nullopt,
       {"Ignoring rank variable OMPI_COMM_WORLD_RANK: 'abc' is not an integer.",
        "Ignoring rank variable SLURM_LOCALID: '1 2' is not an integer."}},
      {"sign alone", {{"MPI_RANKID", "-"}}, std::nullopt, std::nullopt, true, std::nullopt,
       {"Ignoring rank variable MPI_RANKID: '-' is not an integer."}},
      {"beyond a long", {{"MPI_RANKID", "99999999999999999999"}, {"SLURM_LOCALID", "0"}}, std::nullopt, 0, true,
       std::nullopt, {"Ignoring rank variable MPI_RANKID: '99999999999999999999' is out of range."}},
      {"the extremes of a long",
       {{"MPI_RANKID", "-9223372036854775808"}, {"MPI_LOCALRANKID", "9223372036854775807"}},
       LONG_MIN,
       LONG_MAX,
       false,
       std::nullopt,  // the difference does not fit
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This has to be a named object: a temporary would be destroyed at the end of the statement,
    // before the calls below read the environment.
    ScopedRankEnvironment environment(c.environment);
    EXPECT_EQ(agent::get_global_rank(), c.global);
    EXPECT_EQ(agent::get_local_rank(), c.local);
    EXPECT_EQ(agent::is_local_master(), c.local_master);
    EXPECT_EQ(agent::find_local_master(), c.node_master);
    // The two functions differ in how they report an unknown node master: find_local_master
    // returns nullopt, get_local_master throws std::logic_error.
    if (c.node_master) {
      EXPECT_EQ(agent::get_local_master(), *c.node_master);
    } else {
      EXPECT_THROW(agent::get_local_master(), std::logic_error);
    }
    EXPECT_EQ(agent::rank_variable_warnings(), c.warnings);
  }
}

// The launcher's descriptor counts only when it is really open in this process.
TEST(RankIdentity, LauncherDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  agent::UniqueFd open_read(fds[0]);
  agent::UniqueFd open_write(fds[1]);
  // The first pair is still open, so the kernel gives out different numbers here. That keeps the
  // closed number below distinct from open_read, whose number has already been taken out of the
  // array.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  const int closed = fds[0];  // a number that was a descriptor a moment ago
  const std::string open = std::to_string(open_read.get());
  // 4294967296 is 2^32, which would become 0, standard input, if it were cut to a 32-bit int; it
  // must be dropped instead. Unusable values give an empty list and not an error.
  const struct {
    const char* what;
    std::map<std::string, std::string> environment;
    std::vector<int> descriptors;
  } cases[] = {
      {"none named", {{"PMI_RANK", "0"}, {"PMI_PORT", "vm:42437"}}, {}},
      {"open", {{"PMI_FD", open}}, {open_read.get()}},
      {"open, blanks around", {{"PMI_FD", " " + open + "\n"}}, {open_read.get()}},
      {"standard output", {{"PMI_FD", "1"}}, {1}},
      {"closed", {{"PMI_FD", std::to_string(closed)}}, {}},
      {"empty", {{"PMI_FD", ""}}, {}},
      {"no integer", {{"PMI_FD", "six"}}, {}},
      {"negative", {{"PMI_FD", "-1"}}, {}},
      {"beyond an int", {{"PMI_FD", "4294967296"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedRankEnvironment environment(c.environment);
    EXPECT_EQ(agent::get_launcher_descriptors(), c.descriptors);
  }
}

TEST(RankIdentity, IsMasterRank) {
  // No rank at all counts as master, which covers a run without a launcher. A negative rank is a
  // rank other than 0 and does not.
  EXPECT_TRUE(agent::is_master_rank(std::nullopt));
  EXPECT_TRUE(agent::is_master_rank(0));
  EXPECT_FALSE(agent::is_master_rank(1));
  EXPECT_FALSE(agent::is_master_rank(-1));
}

TEST(RankIdentity, PidIsTheProcessOwn) {
  // The /proc/self link names the process that reads it, which gives a second source for the pid
  // to compare with.
  EXPECT_EQ(std::to_string(agent::get_pid()), fs::read_symlink("/proc/self").string());
}

// ---- Directories ---------------------------------------------------------------

TEST(Directories, RankDirectory) {
  EXPECT_EQ(agent::rank_directory("/opt/dbg", 0), "/opt/dbg/rank0");
  EXPECT_EQ(agent::rank_directory("/opt/dbg", 17), "/opt/dbg/rank17");
  // A slash at the end of the base must not be doubled in the result.
  EXPECT_EQ(agent::rank_directory("/opt/dbg/", 8), "/opt/dbg/rank8");
}

// Runs the command through the shell and joins what it writes to standard output until end of
// file; lines longer than the buffer arrive in pieces and are put together again. The exit status
// is not returned, so a command that could not start shows up as empty output, which the caller's
// comparison then catches.
std::string run_and_read(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ::pclose(pipe);
  return output;
}

// Runs a copy of this program from root/bin through a symbolic link to the root:
// the directories it reports are the real ones.
TEST(Directories, ExecutableAndWorkDirectoryResolveLinks) {
  agent_test::TempDir temp;
  // The temporary directory may itself lie behind a link. The expected paths are built from its
  // canonical form because the child reports resolved paths.
  const fs::path real_temp = fs::canonical(temp.path());
  const fs::path root = real_temp / "root";
  fs::create_directories(root / "bin");
  // A real copy is needed: a link to the running binary would resolve back to the build directory.
  // copy_file follows /proc/self/exe and keeps the permissions, so the copy can be executed.
  fs::copy_file("/proc/self/exe", root / "bin" / "agent");
  fs::create_symlink(root, real_temp / "alias");
  // The assignment before the command sets the variable for the child alone. The quotes keep a
  // path with spaces in one piece.
  const std::string command = "AGENT_UTILS_TEST_PRINT_DIRECTORIES=1 '" + (real_temp / "alias" / "bin" / "agent").string() + "'";
  const std::string output = run_and_read(command);
  // Comparing the whole output also proves that the child stopped before running tests, whose
  // report would follow these two lines.
  EXPECT_EQ(output, "executable=" + (root / "bin").string() + "\nwork=" + root.string() + "\n");
}

TEST(Directories, OwnExecutable) {
  const fs::path executable = fs::canonical("/proc/self/exe");
  EXPECT_EQ(agent::get_executable_directory(), executable.parent_path().string());
  // The work directory is one level above the one that holds the executable: for /x/bin/agent it
  // is /x.
  EXPECT_EQ(agent::get_work_directory(), executable.parent_path().parent_path().string());
}

// The stream is a temporary, so the text is flushed and the file closed by the time the function
// returns.
void write_file(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }

TEST(DeleteDir, RemovesATreeWithoutFollowingLinks) {
  agent_test::TempDir temp;
  const fs::path base(temp.path());
  // Nothing in here is part of the tree to be deleted; the tree merely links to it at two depths.
  // A deletion that followed either link would take keep.txt or inner with it.
  const fs::path outside = base / "outside";
  fs::create_directories(outside / "inner");
  write_file(outside / "keep.txt");
  write_file(base / "outside_file");

  const fs::path tree = base / "rank0";
  fs::create_directories(tree / "a" / "b");
  write_file(tree / "agent.log");
  write_file(tree / "a" / "b" / "deep");
  fs::create_directory_symlink(outside, tree / "link_to_outside");
  fs::create_directory_symlink(outside, tree / "a" / "nested_link");
  fs::create_symlink(base / "outside_file", tree / "file_link");
  // A check that follows links sees this one as missing. If it were skipped for that reason, its
  // directory would not be empty and could not be removed.
  fs::create_symlink(base / "missing", tree / "dangling");
  // A FIFO must be unlinked without being opened, since opening it for reading blocks until a
  // writer comes.
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);

  const fs::path second = base / "rank1";
  fs::create_directory(second);
  write_file(second / "agent.log");

  agent::delete_dir(tree.string());
  agent::delete_dir(second.string() + "//");

  // symlink_status looks at the path itself, so even a dangling link left behind would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(second)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::is_directory(outside / "inner"));
  EXPECT_TRUE(fs::exists(base / "outside_file"));
}

TEST(DeleteDir, LeavesEverythingElseAlone) {
  agent_test::TempDir temp;
  const fs::path base(temp.path());
  const fs::path target = base / "target";
  fs::create_directory(target);
  write_file(target / "keep.txt");
  fs::create_directory_symlink(target, base / "link");
  write_file(base / "plain");

  // A missing path, a regular file and a link to a directory are all to be ignored quietly; an
  // exception from one of these calls would fail the test.
  agent::delete_dir((base / "missing").string());
  agent::delete_dir((base / "plain").string());
  agent::delete_dir((base / "link").string());
  agent::delete_dir((base / "link/").string());  // a trailing slash must not lead into the target

  EXPECT_TRUE(fs::is_symlink(base / "link"));
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
  EXPECT_TRUE(fs::exists(base / "plain"));
}

TEST(DeleteFile, Table) {
  agent_test::TempDir temp;
  const fs::path base(temp.path());
  write_file(base / "file");
  fs::create_directory(base / "dir");
  write_file(base / "regular");
  const std::string log_path = (base / "agent.log").string();
  // Logging must be set up before the deletions, because two of them are checked by the lines they
  // leave in this file.
  ASSERT_TRUE(agent_log::config_logging(log_path, /*debug=*/true));
  testing::internal::CaptureStdout();  // the debug handler also writes there

  // True means more than "deleted": a missing file and a directory also give true and leave a log
  // line, and the directory stays. A path below a regular file fails with a different error and
  // gives false.
  EXPECT_TRUE(agent::delete_file((base / "file").string()));
  EXPECT_FALSE(fs::exists(base / "file"));
  EXPECT_TRUE(agent::delete_file((base / "missing").string()));
  EXPECT_TRUE(agent::delete_file((base / "dir").string()));
  EXPECT_TRUE(fs::is_directory(base / "dir"));
  EXPECT_FALSE(agent::delete_file((base / "regular" / "below").string()));  // not a directory

  testing::internal::GetCapturedStdout();
  agent_log::reset_logging();
  std::stringstream log;
  log << std::ifstream(log_path).rdbuf();
  // The log is searched and not compared as a whole, so whatever else the logger writes on the
  // line does not matter. Error 21 is what unlink on Linux gives for a directory.
  EXPECT_NE(log.str().find("[Errno 2] No such file or directory: '" + (base / "missing").string() + "'"),
            std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("[Errno 21] Is a directory: '" + (base / "dir").string() + "'"), std::string::npos)
      << log.str();
}

}  // namespace
