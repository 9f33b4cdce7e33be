// A job under the agents must run as it would without them, once a debugger has let its
// ranks go: the same output at the launcher, the same input, the same signals reaching
// the program's own handlers, the same exit status, and nothing left running. Each
// launcher (Open MPI's mpirun, MPICH's mpirun.mpich, srun with either MPI plugin on the
// cluster of separate hosts, from its login host onto its two compute hosts) runs
// tools/transparency/transparency.c bare and under
// the agents (the real lldb-server, released by a real lldb, reporting to the stand-in
// central server over verified TLS), and every observation of the job under the agents
// is compared with the bare job's under the same launcher.
//
// The agents here are agent_quick_exit (a final wait of one second), so that a job ends
// at its launcher within seconds with the status the agents pass on.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "process.h"
#include "process_support.h"
#include "cluster.h"
#include "root_dir.h"
#include "standin_server.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using agent_test::Process;
using nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kRankInfo = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/";
constexpr int kRanks = 2;
constexpr int kFailStatus = 3;  // the last rank's exit status in the program's "fail" mode
const std::string kInput = "a line for rank 0";

const Env kOpenMpi = {{"OMPI_ALLOW_RUN_AS_ROOT", "1"}, {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"}};

// A launcher and what it does with a job, as measured on the bare job (every one of them
// passes standard input on to rank 0 and SIGUSR1 on to every rank).
struct Launcher {
  const char* name;
  std::vector<std::string> command;  // up to the program (or the agent)
  std::string program;               // the transparency program built for its MPI
  Env env;
  // Under Slurm the job runs on the cluster, launched from its login host, and the test
  // signals it with scancel (SIGUSR1 with --signal, and a plain cancel, which sends
  // SIGTERM); otherwise it runs here and the test signals the launcher's process
  // (SIGUSR1, and SIGINT as a Ctrl-C would).
  bool slurm;
  // The signal the ranks' own handler sees when the job is ended so.
  const char* ranks_see;
  // The program's handler calls MPI_Finalize before it exits. Hydra answers a rank that
  // ends without it with SIGKILL to every process group it started, at once: bare, that
  // races with the other ranks' handlers; under the agents it also kills agents still in
  // their final wait after their rank (mpiexec then reports "EXIT CODE: 9").
  bool finalize_at_end = false;
};

void PrintTo(const Launcher& launcher, std::ostream* out) { *out << launcher.name; }

std::string mpich_program() {
  return std::string(MPICH_PROGRAMS).empty() ? "" : std::string(MPICH_PROGRAMS) + "/transparency";
}

const Launcher kLaunchers[] = {
    {"mpirun", {MPIRUN, "--oversubscribe", "-np", std::to_string(kRanks)}, TRANSPARENCY, kOpenMpi, false, "SIGTERM"},
    {"mpirun_mpich", {MPIRUN_MPICH, "-np", std::to_string(kRanks)}, mpich_program(), {}, false, "SIGINT", true},
    {"srun_pmix", {SRUN, "-N", "2", "-n", std::to_string(kRanks), "--mpi=pmix"}, TRANSPARENCY, kOpenMpi, true,
     "SIGTERM"},
    {"srun_pmi2", {SRUN, "-N", "2", "-n", std::to_string(kRanks), "--mpi=pmi2"}, mpich_program(), {}, true,
     "SIGTERM"},
};

// What the program printed, each line marked with the stream it came on, the launcher's
// and the agents' own lines left out.
std::multiset<std::string> program_lines(const std::string& out, const std::string& err) {
  std::multiset<std::string> lines;
  for (const auto& [stream, text] : {std::pair{"out: ", &out}, std::pair{"err: ", &err}}) {
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("transparency rank ", 0) == 0) lines.insert(stream + line);
    }
  }
  return lines;
}

std::size_t count_containing(const std::multiset<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

// The cells of one job that are told by its program lines: the lines that contain any of
// `parts` (an empty list: the lines no other cell of the job takes).
struct LineCell {
  const char* name;
  std::vector<std::string> parts;
};

const LineCell kWaitCells[] = {
    {"output after release", {" on stdout", " on stderr", " ready"}},
    {"stdin to rank 0", {" read "}},
    {"SIGUSR1 through the launcher", {" got SIGUSR1"}},
    {"the program's own handler at the job's end", {" graceful after "}},
    {"any other program line", {}},
};
const LineCell kFailCells[] = {
    {"output of a job with a failing rank", {" on stdout", " on stderr", " ends with status "}},
    {"any other program line", {}},
};

template <std::size_t N>
std::multiset<std::string> cell_lines(const std::multiset<std::string>& lines, const LineCell (&cells)[N],
                                      const LineCell& cell) {
  const auto in = [](const std::string& line, const LineCell& c) {
    return std::any_of(c.parts.begin(), c.parts.end(),
                       [&](const std::string& part) { return line.find(part) != std::string::npos; });
  };
  std::multiset<std::string> out;
  for (const std::string& line : lines) {
    const bool taken = cell.parts.empty()
                           ? std::none_of(std::begin(cells), std::end(cells), [&](const LineCell& c) { return in(line, c); })
                           : in(line, cell);
    if (taken) out.insert(line);
  }
  return out;
}

// What a job showed: its launcher's exit status, its program lines, and the programs
// and agents still running a few seconds after the launcher ended.
struct Outcome {
  std::optional<int> status;
  std::multiset<std::string> lines;
  std::vector<pid_t> ranks_left;
  std::vector<pid_t> agents_left;
  std::string out;  // the launcher's whole output, for the failure messages
  std::string err;
  int ranks_started = 0;
};

std::string describe(const Outcome& outcome) {
  return "status " + (outcome.status ? std::to_string(*outcome.status) : std::string("none (still running)")) +
         "\n--- stdout ---\n" + outcome.out + "--- stderr ---\n" + outcome.err;
}

// The processes that run the executable at `path`.
std::vector<pid_t> running_exe(const std::string& path) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const auto exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && exe == path && agent_test::process_running(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

enum class Release { kDetach, kContinueLastRank };

class TransparencyMatrix : public testing::TestWithParam<Launcher> {
 protected:
  void SetUp() override {
    const Launcher& launcher = GetParam();
    if (launcher.program.empty() || launcher.command.front().empty()) GTEST_SKIP() << "launcher or MPI not found";
    if (std::string(LLDB).empty()) GTEST_SKIP() << "lldb not found";
    agent_test::StandinServer::Options options;
    if (launcher.slurm) {
      // One cluster for every case of this process; the root, the program's files and
      // the stand-in's state on its shared file system, the stand-in on its own host.
      if (!cluster_) cluster_ = std::make_unique<agent_test::Cluster>(agent_test::Cluster::Options{.slurm = true});
      root = std::make_unique<agent_test::TempDir>(cluster_->shared_dir());
      work = std::make_unique<agent_test::TempDir>(cluster_->shared_dir());
      options.host = cluster_->address(agent_test::Cluster::kVelmar);
      options.cert_host = agent_test::Cluster::kVelmar;
      options.state_parent = cluster_->shared_dir();
      options.run_on = [](const std::vector<std::string>& argv) {
        return cluster_->on(agent_test::Cluster::kVelmar, argv);
      };
    } else {
      root = std::make_unique<agent_test::TempDir>();
      work = std::make_unique<agent_test::TempDir>();
    }
    server = std::make_unique<agent_test::StandinServer>(options);
    agent_test::make_root(root->path(), agent_test::DebuggerServer::kReal);
    fs::copy_file(AGENT_QUICK_EXIT, agent_test::agent_path(root->path()), fs::copy_options::overwrite_existing);
    server->install_client_files(root->path() + "/zandrel", false);
    std::ofstream(input_path()) << kInput << "\n";
  }

  static void TearDownTestSuite() { cluster_.reset(); }

  // A job under Slurm leaves nothing on the hosts for the next case of this process.
  void TearDown() override {
    if (GetParam().slurm && cluster_) cluster_->end_jobs();
  }

  std::string input_path() const { return work->path() + "/input"; }

  // The job's launcher as this process runs it: here, or on the cluster's login host.
  std::vector<std::string> launch(const std::vector<std::string>& argv) const {
    return GetParam().slurm ? cluster_->on(agent_test::Cluster::kHead, argv, GetParam().env) : argv;
  }
  Env local_env() const { return GetParam().slurm ? Env{} : GetParam().env; }

  // Runs one job of the program in `mode`, bare or under the agents, and lets it end as
  // `end` does (which gets the launcher's process and the job's name).
  Outcome run(const std::string& name, bool agents, const std::vector<std::string>& mode, Release release,
              const std::function<void(Process&, const std::string&)>& end) {
    const Launcher& launcher = GetParam();
    const std::string pid_dir = work->path() + "/" + name;
    fs::create_directories(pid_dir);
    std::vector<std::string> argv = launcher.command;
    if (launcher.slurm) argv.insert(argv.begin() + 1, {"-J", name});
    if (agents) {
      argv.insert(argv.end(), {agent_test::agent_path(root->path()), "-a",
                               launcher.slurm ? agent_test::Cluster::kVelmar : "127.0.0.1", "-p",
                               std::to_string(server->port()), "-n", name});
    }
    argv.insert(argv.end(), {launcher.program, pid_dir});
    argv.insert(argv.end(), mode.begin(), mode.end());

    const std::size_t earlier_posts = server->posts().size();
    Process job(launch(argv), work->path(), local_env(), {}, input_path());
    if (agents) release_ranks(job, earlier_posts, release);
    end(job, name);

    Outcome outcome;
    outcome.status = job.wait_for_exit(60);
    // The program's processes, by the pids they noted here, or on the compute hosts.
    const auto still_running = [&](std::vector<pid_t>& left) {
      left.clear();
      if (launcher.slurm) {
        for (const std::string& host : agent_test::Cluster::kComputeHosts) {
          for (const auto& process : cluster_->processes(host)) {
            if (process.name == "transparency") left.push_back(process.pid);
          }
        }
        return !left.empty();
      }
      for (const auto& entry : fs::directory_iterator(pid_dir)) {
        const pid_t pid = std::stoi(entry.path().filename().string());  // "PID@HOST"
        if (agent_test::process_running(pid)) left.push_back(pid);
      }
      return !left.empty();
    };
    agent_test::eventually(10, [&] { return !still_running(outcome.ranks_left); });
    if (agents) {
      agent_test::eventually(10, [&] {
        outcome.agents_left = running_exe(agent_test::agent_path(root->path()));
        return outcome.agents_left.empty();
      });
    }
    outcome.ranks_started = static_cast<int>(std::distance(fs::directory_iterator(pid_dir), fs::directory_iterator()));
    outcome.out = job.out();
    outcome.err = job.err();
    outcome.lines = program_lines(outcome.out, outcome.err);
    return outcome;
  }

  // Waits for every rank's port among the posts after the first `skip`, and lets each
  // rank go: lldb attaches and detaches, or, for the last rank with kContinueLastRank,
  // attaches and continues it until the program has ended under the debugger.
  void release_ranks(Process& job, std::size_t skip, Release release) {
    std::map<int, int> ports;
    const bool reported = agent_test::eventually(60, [&] {
      const auto posts = server->posts();
      for (auto post = posts.begin() + static_cast<long>(std::min(skip, posts.size())); post != posts.end(); ++post) {
        if (post->path != kRankInfo) continue;
        const json body = json::parse(post->body);
        for (const json& record : body.at("rank_info_list")) {
          if (record["status"] == 1) ports[record["rank"].get<int>()] = record["port"].get<int>();
        }
      }
      return ports.size() == kRanks || !job.running();
    });
    ASSERT_TRUE(reported && ports.size() == kRanks) << job.out() << job.err() << logs() << posts_text();
    for (const auto& [rank, port] : ports) {
      const bool under_debugger = release == Release::kContinueLastRank && rank == kRanks - 1;
      const std::string last = under_debugger ? "process continue" : "process detach";
      // On the cluster from the debugger's host (`srun -N 2 -n 2` puts rank r on the
      // r-th compute host), as a user on another host attaches.
      const auto lldb =
          GetParam().slurm
              ? cluster_->run(agent_test::Cluster::kDebugger,
                              {LLDB, "--batch", "-o", "platform select remote-linux", "-o",
                               "target create " + GetParam().program, "-o",
                               "gdb-remote " + agent_test::Cluster::kComputeHosts.at(static_cast<std::size_t>(rank)) +
                                   ":" + std::to_string(port),
                               "-o", last},
                              60)
              : agent_test::run_command({LLDB, "--batch", "-o", "gdb-remote 127.0.0.1:" + std::to_string(port), "-o",
                                         last},
                                        60);
      EXPECT_EQ(lldb.status, 0) << lldb.output;
      if (under_debugger) {
        EXPECT_NE(lldb.output.find("exited with status = " + std::to_string(kFailStatus)), std::string::npos)
            << lldb.output;
      }
    }
  }

  std::string posts_text() const {
    std::string text = "--- posts ---\n";
    for (const auto& post : server->posts()) text += post.path + " " + post.body + "\n";
    return text;
  }

  // Every agent's log, for the failure messages.
  std::string logs() const {
    std::string text;
    for (int rank = 0; rank < kRanks; ++rank) {
      const std::string path = root->path() + "/rank" + std::to_string(rank) + "/agent.log";
      text += "--- " + path + " ---\n" + agent_test::read_file(path);
    }
    return text;
  }

  // Sends `signum` to the job: to the launcher's process, or under Slurm with scancel
  // (SIGTERM as a plain cancel).
  void signal_job(Process& job, const std::string& name, int signum) {
    if (!GetParam().slurm) {
      job.signal(signum);
      return;
    }
    const std::string bin = fs::path(SRUN).parent_path();
    std::string id;
    ASSERT_TRUE(agent_test::eventually(30, [&] {
      id = cluster_->run(agent_test::Cluster::kHead, {bin + "/squeue", "-h", "-n", name, "-o", "%i"}, 10).output;
      id.erase(id.find_last_not_of(" \n") + 1);
      return !id.empty();
    }));
    std::vector<std::string> scancel = {bin + "/scancel"};
    if (signum != SIGTERM) scancel.push_back("--signal=" + std::string(sigabbrev_np(signum)));
    scancel.push_back(id);
    const auto sent = cluster_->run(agent_test::Cluster::kHead, scancel, 10);
    EXPECT_EQ(sent.status, 0) << sent.output;
  }

  // Waits until every rank has printed `part` (or the launcher has ended).
  static void wait_for_all(Process& job, const std::string& part) {
    agent_test::eventually(60, [&] {
      return count_containing(program_lines(job.out(), job.err()), part) >= kRanks || !job.running();
    });
  }

  agent_test::ChildSweeper sweeper;  // first: it must outlive every job and the stand-in
  std::unique_ptr<agent_test::TempDir> root;
  std::unique_ptr<agent_test::TempDir> work;
  std::unique_ptr<agent_test::StandinServer> server;
  static std::unique_ptr<agent_test::Cluster> cluster_;
};

std::unique_ptr<agent_test::Cluster> TransparencyMatrix::cluster_;

// Output, input, SIGUSR1 and the job's end (Ctrl-C on the launcher, or scancel) with the
// program's own handler running, in one job.
TEST_P(TransparencyMatrix, OutputInputSignalsAndTheEndOfTheJobAreTheBareJobs) {
  const Launcher& launcher = GetParam();
  const auto signals = [&](Process& job, const std::string& name) {
    wait_for_all(job, " ready");
    signal_job(job, name, SIGUSR1);
    wait_for_all(job, " got SIGUSR1");
    signal_job(job, name, launcher.slurm ? SIGTERM : SIGINT);
  };
  std::vector<std::string> mode = {"wait"};
  if (launcher.finalize_at_end) mode.emplace_back("finalize");
  const Outcome bare = run("bare_wait", false, mode, Release::kDetach, signals);
  const Outcome agents = run("agents_wait", true, mode, Release::kDetach, signals);

  // What the comparison relies on: the bare job shows each of these.
  ASSERT_EQ(bare.ranks_started, kRanks) << describe(bare);
  ASSERT_EQ(count_containing(bare.lines, "out: transparency rank 0 read \"" + kInput + "\""), 1u) << describe(bare);
  ASSERT_EQ(count_containing(bare.lines, " got SIGUSR1"), size_t{kRanks}) << describe(bare);
  ASSERT_EQ(count_containing(bare.lines, std::string(" graceful after ") + launcher.ranks_see), size_t{kRanks})
      << describe(bare);

  EXPECT_EQ(agents.ranks_started, kRanks) << describe(agents) << logs();
  for (const LineCell& cell : kWaitCells) {
    SCOPED_TRACE(cell.name);
    EXPECT_EQ(cell_lines(agents.lines, kWaitCells, cell), cell_lines(bare.lines, kWaitCells, cell))
        << "under the agents: " << describe(agents) << logs();
  }
  {
    SCOPED_TRACE("the launcher's exit status after the job's end");
    EXPECT_EQ(agents.status, bare.status) << describe(agents) << logs();
  }
  {
    SCOPED_TRACE("nothing left running after the job's end");
    EXPECT_EQ(bare.ranks_left, std::vector<pid_t>{});
    EXPECT_EQ(agents.ranks_left, std::vector<pid_t>{}) << describe(agents) << logs();
    EXPECT_EQ(agents.agents_left, std::vector<pid_t>{});
  }
}

// A rank that fails: its exit status reaches the launcher, whether a debugger let it go
// or it ran to its end under the debugger.
TEST_P(TransparencyMatrix, AFailingRanksExitStatusReachesTheLauncher) {
  const std::vector<std::string> mode = {"fail", std::to_string(kFailStatus)};
  const auto to_its_end = [](Process&, const std::string&) {};
  const Outcome bare = run("bare_fail", false, mode, Release::kDetach, to_its_end);
  ASSERT_EQ(bare.status, kFailStatus) << describe(bare);
  ASSERT_EQ(count_containing(bare.lines, " ends with status "), size_t{kRanks}) << describe(bare);

  for (const Release release : {Release::kDetach, Release::kContinueLastRank}) {
    const bool detached = release == Release::kDetach;
    SCOPED_TRACE(detached ? "released by a detach" : "the failing rank ends while lldb is attached");
    const Outcome agents = run(detached ? "agents_fail" : "agents_fail_in_lldb", true, mode, release, to_its_end);
    EXPECT_EQ(agents.ranks_started, kRanks) << describe(agents) << logs();
    for (const LineCell& cell : kFailCells) {
      SCOPED_TRACE(cell.name);
      EXPECT_EQ(cell_lines(agents.lines, kFailCells, cell), cell_lines(bare.lines, kFailCells, cell))
          << "under the agents: " << describe(agents) << logs();
    }
    {
      SCOPED_TRACE("the failing rank's exit status at the launcher");
      EXPECT_EQ(agents.status, bare.status) << describe(agents) << logs();
    }
    EXPECT_EQ(agents.ranks_left, std::vector<pid_t>{});
    EXPECT_EQ(agents.agents_left, std::vector<pid_t>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Launchers, TransparencyMatrix, testing::ValuesIn(kLaunchers),
                         [](const testing::TestParamInfo<Launcher>& param) { return std::string(param.param.name); });

}  // namespace
