/*
 * Checks how launches of the program share one place per run folder. The first claim takes a lock
 * and listens on a socket; a later one sends its arguments and working folder there and ends. To
 * get a real second process, the tests start this same binary again with a role in its
 * environment, and the exit status tells them how it went. Launches that reach the first copy land
 * in the fixture's inbox, which lets a test wait until they arrive. Other tests break one part of
 * the exchange, such as the peer, the message, the lock or the path.
 */
#include "pages/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>

#include "core/data_dir.hpp"
#include "core/runtime.hpp"
#include "core/sys.hpp"
#include "platform/headless/shell.hpp"
#include "support/temp_home.hpp"

using namespace std::chrono_literals;
namespace si = pimu::single_instance;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// This test program doubles as the second launch: started with PIMU_TEST_ROLE it plays that part
// before GoogleTest starts and ends with a status the test reads.
si::Launch own_launch() {
    // The role is played before main, so there is no argv to use; the kernel's copy of the command
    // line stands in for it.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    si::Launch launch;
    // Relies on the NUL that closes each argument: for "a\0b\0" the pieces start at 0 and 2, and
    // `at` reaches the size, 4, after the second.
    for (std::size_t at = 0; at < all.size();) {
        auto end = all.find('\0', at);
        launch.args.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    launch.cwd = fs::current_path().string();
    return launch;
}

// Each outcome has its own status, so a test can tell them apart: 0 handed over, 10 became the
// first copy itself, 11 claim failed, 12 hand-over failed, 13 unknown role.
int play_role(std::string_view role) {
    if (role == "second-launch") {
        auto claimed = si::claim(fs::path(std::getenv("PIMU_TEST_RUN_DIR")), own_launch(), nullptr);
        if (!claimed) {
            std::fprintf(stderr, "%s\n", claimed.error().c_str());
            return 11;
        }
        return std::holds_alternative<si::HandedOver>(*claimed) ? 0 : 10;
    }
    if (role == "hand-over") {
        auto r = si::hand_over(fs::path(std::getenv("PIMU_TEST_SOCKET")), own_launch());
        if (!r)
            std::fprintf(stderr, "%s\n", r.error().c_str());
        return r ? 0 : 12;
    }
    return 13;
}

// Initializing this constant runs the lambda before main. `_Exit` then skips static destructors
// and exit handlers, so a child with a role never runs the tests. Without the variable the lambda
// just returns 0 and the tests start as usual.
[[maybe_unused]] const int role_played = [] {
    if (const char* role = std::getenv("PIMU_TEST_ROLE"))
        std::_Exit(play_role(role));
    return 0;
}();

struct Child {
    int status = -1;
    bool exited = false;
};

// Starts `argv` with extra environment entries and working folder, and waits for it to end.
Child run(std::vector<std::string> argv, std::vector<std::string> extra_env, const char* cwd = nullptr) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
        env_store.emplace_back(*e);
    // Appended, not merged: a name the environment already holds would appear twice.
    for (auto& e : extra_env)
        env_store.push_back(std::move(e));
    // Pointers are taken only once `env_store` is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling. Both arrays need a closing null pointer.
    std::vector<char*> envp, args;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Changes the folder of the child only; the test process stays where it is.
    if (cwd)
        posix_spawn_file_actions_addchdir_np(&actions, cwd);
    pid_t pid = -1;
    // Does not search PATH, so `argv[0]` has to be a path. Failure comes back as the return value,
    // not through errno.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit code exists only after a normal exit; a child killed by a signal gives status -1 and
    // `exited` false.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFEXITED(status)};
}

// The link resolves to an absolute path, so the binary can still be started when the child gets
// another working folder.
std::string self() {
    return fs::read_symlink("/proc/self/exe").string();
}

// Collects what a first copy receives.
struct Inbox {
    // Guards `launches`, so the handler may run on another thread while the test waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<si::Launch> launches;

    si::Handler handler() {
        // Captures `this`, so the inbox has to outlive whoever holds the handler. In the tests the
        // `Primary` is a local of the test body and goes before the fixture's members.
        return [this](si::Launch l) {
            std::lock_guard lock(mutex);
            launches.push_back(std::move(l));
            changed.notify_all();
        };
    }
    // Also succeeds at once if `n` launches came before the call, since the predicate is checked
    // before sleeping. Returns false when the time runs out.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return launches.size() >= n; });
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return launches.size();
    }
};

struct SingleInstanceTest : ::testing::Test {
    fs::path run_dir() const { return home.data() / "run"; }
    // Throws because GoogleTest's ASSERT macros work only in functions returning void. `std::get`
    // throws too if the claim ended in a hand-over.
    std::unique_ptr<si::Primary> first(si::Timing timing = {}) {
        auto claimed = si::claim(run_dir(), {{"pimu"}, "/"}, inbox.handler(), timing);
        if (!claimed)
            throw std::runtime_error(claimed.error());
        return std::move(std::get<std::unique_ptr<si::Primary>>(*claimed));
    }
    std::string log() { return pimu::test::read_text(home.data() / "pimu.log"); }

    pimu::test::TempHome home;
    Inbox inbox;
};

}  // namespace

TEST_F(SingleInstanceTest, SecondLaunchHandsItsCommandLineToTheFirstAndEnds) {
    auto primary = first();
    auto child = run({self(), "--shortcut", "openChat"},
                     {"PIMU_TEST_ROLE=second-launch", "PIMU_TEST_RUN_DIR=" + run_dir().string()}, "/usr");
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0);
    // The child's exit alone does not tell the test that the handler has run, hence the wait
    // before reading the inbox.
    ASSERT_TRUE(inbox.wait_for(1, 5s));
    EXPECT_EQ(inbox.launches[0].args, (std::vector<std::string>{self(), "--shortcut", "openChat"}));
    EXPECT_EQ(inbox.launches[0].cwd, "/usr");

    // The socket is private to the user, and the run folder too.
    struct stat st {};
    ASSERT_EQ(::stat(si::socket_path(run_dir()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(run_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceTest, ConnectionFromAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user with setpriv";
    // Has to come before the chmod calls, as it creates the socket. Passing through a folder needs
    // its execute bit, and connecting to a Unix socket needs write permission on it.
    auto primary = first();
    // Open the way to the socket for everyone, so that only the peer check can stop the stranger.
    for (fs::path p = run_dir(); p != home.path().parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    ::chmod(si::socket_path(run_dir()).c_str(), 0666);

    // This role goes straight to the socket without claiming the run folder, so a claim error
    // cannot be mistaken for the refusal.
    std::vector<std::string> env{"PIMU_TEST_ROLE=hand-over", "PIMU_TEST_SOCKET=" + si::socket_path(run_dir()).string()};
    auto stranger =
        run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self(), "--shortcut", "openChat"},
            env);
    ASSERT_TRUE(stranger.exited);
    EXPECT_EQ(stranger.status, 12);
    EXPECT_EQ(inbox.size(), 0u);
    EXPECT_NE(log().find("second launch: refused a connection from user 65534\n"), std::string::npos) << log();

    // The same launch by the owner goes through: it was the user, not the way, that was refused.
    auto owner = run({self(), "--shortcut", "openChat"}, env);
    EXPECT_EQ(owner.status, 0);
    EXPECT_TRUE(inbox.wait_for(1, 5s));
}

TEST_F(SingleInstanceTest, OversizedSilentOrMalformedPeersGetNoAnswerAndDoNotBlockTheNext) {
    // A short read wait keeps the silent case quick, as that peer is dropped only when the wait
    // ends.
    auto primary = first({.read_wait = 200ms});
    auto connect = [&] {
        pimu::sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path fits into `sun_path`: `first()` has already claimed this folder, and a claim
        // fails when the path is too long.
        std::strcpy(addr.sun_path, si::socket_path(run_dir()).c_str());
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
        return fd;
    };
    auto answer_of = [](int fd) {
        std::string got;
        char buf[64];
        ssize_t n;
        // Ends when the first copy closes the connection. Closing with unread bytes may show up
        // here as a reset, which counts as no answer just like a plain end.
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        return got;
    };
    struct Case {
        std::string name, bytes;
    };
    // A message is one line of JSON. The second case wraps an argument of exactly the cap in 24
    // more bytes, newline included. The malformed lines are complete, so it is their content that
    // gets them refused and not a missing end.
    const Case cases[] = {
        {"over the cap", std::string(si::max_message_bytes + 10, 'x')},
        {"a line just over the cap",
         R"({"args":[")" + std::string(si::max_message_bytes, 'a') + "\"],\"cwd\":\"/\"}\n"},
        {"not JSON", "hello\n"},
        {"args not texts", R"({"args":[1],"cwd":"/"})"
                           "\n"},
        {"duplicate key", R"({"args":[],"args":["x"],"cwd":"/"})"
                          "\n"},
        {"silent", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = connect();
        (void)pimu::sys::write_all(fd.get(), c.bytes);
        EXPECT_EQ(answer_of(fd.get()), "");
    }
    EXPECT_EQ(inbox.size(), 0u);
    // A good launch after all the bad ones shows that the listener is still serving.
    ASSERT_TRUE(si::hand_over(si::socket_path(run_dir()), {{"pimu", "--shortcut", "nextPill"}, "/"}));
    ASSERT_TRUE(inbox.wait_for(1, 5s));
    EXPECT_EQ(inbox.launches[0].args.back(), "nextPill");
}

TEST_F(SingleInstanceTest, StaleSocketIsReplacedAndAnEndedFirstCopyFreesItsPlace) {
    ASSERT_TRUE(pimu::ensure_private_dir(run_dir()));
    {
        // A socket file left behind by a copy that crashed.
        pimu::sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, si::socket_path(run_dir()).c_str());
        // Binding creates the file, and closing the descriptor at the end of this block does not
        // remove it, so a socket with nobody behind it stays.
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    auto primary = first();
    ASSERT_TRUE(si::hand_over(si::socket_path(run_dir()), {{"pimu"}, "/"}));
    EXPECT_TRUE(inbox.wait_for(1, 5s));
    // Destroying the `Primary` removes the socket and gives up the claim, so the next claim
    // becomes first again within the same process.
    primary.reset();
    EXPECT_FALSE(fs::exists(si::socket_path(run_dir())));
    auto again = si::claim(run_dir(), {{"pimu"}, "/"}, nullptr);
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<si::Primary>>(*again));
}

TEST_F(SingleInstanceTest, LockHeldWithoutAListenerFailsAfterTheWait) {
    ASSERT_TRUE(pimu::ensure_private_dir(run_dir()));
    // A flock belongs to the open file, not to the process, so this descriptor shuts out a claim
    // made by the same test program.
    pimu::sys::UniqueFd held(::open(si::lock_path(run_dir()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    auto claimed = si::claim(run_dir(), {{"pimu"}, "/"}, nullptr, {.connect_wait = 100ms});
    ASSERT_FALSE(claimed);
    EXPECT_TRUE(claimed.error().starts_with("the running copy of Pimu cannot be reached")) << claimed.error();
}

TEST_F(SingleInstanceTest, RunFolderTooLongForASocketIsAnError) {
    // A name of 120 characters is legal for a folder but already exceeds the 108 bytes Linux has
    // for a socket path.
    auto deep = home.path() / std::string(120, 'd');
    auto claimed = si::claim(deep, {{"pimu"}, "/"}, nullptr);
    ASSERT_FALSE(claimed);
    EXPECT_TRUE(claimed.error().starts_with("the socket path is too long")) << claimed.error();
}

TEST_F(SingleInstanceTest, LaunchesBeforeTheApplicationExistsAreDeliveredOnItsMainLoopInOrder) {
    // With no handler yet, the two launches below are still accepted and kept until `set_handler`.
    auto claimed = si::claim(run_dir(), {{"pimu"}, "/"}, nullptr);
    ASSERT_TRUE(claimed);
    auto& primary = std::get<std::unique_ptr<si::Primary>>(*claimed);
    ASSERT_TRUE(si::hand_over(si::socket_path(run_dir()), {{"pimu", "--shortcut", "prevPill"}, "/"}));
    ASSERT_TRUE(si::hand_over(si::socket_path(run_dir()), {{"pimu"}, "/"}));

    pimu::platform::headless::Shell shell;
    shell.add_window("island");
    shell.run_in_background();
    pimu::runtime::Runtime runtime(1, 1);
    pimu::App app(shell, runtime, std::make_shared<pimu::States>());
    primary->set_handler(si::main_loop_handler(app));
    // The plain launch was sent second, so its tray event shows that both early launches are
    // through before the third is sent.
    ASSERT_TRUE(shell.wait_for_event("tray", 5s));
    ASSERT_TRUE(si::hand_over(si::socket_path(run_dir()), {{"pimu", "--shortcut", "muteToggle"}, "/"}));
    // Waits for the second shortcut event; the first was "prevPill".
    ASSERT_TRUE(shell.wait_for_event("shortcut", 5s, 2));
    auto got = shell.events();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload_json, "\"prevPill\"");
    EXPECT_EQ(got[1].event, "tray");
    EXPECT_EQ(got[1].payload_json, "\"open\"");
    EXPECT_EQ(got[2].payload_json, "\"muteToggle\"");
}

TEST_F(SingleInstanceTest, CommandLineOverTheCapIsNotSent) {
    auto primary = first();
    // The argument alone fills the cap, so the message around it goes over. The sender gives the
    // error itself and nothing reaches the inbox.
    auto sent = si::hand_over(si::socket_path(run_dir()), {{"pimu", std::string(si::max_message_bytes, 'a')}, "/"});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "the command line is too long to hand over");
    EXPECT_EQ(inbox.size(), 0u);
}
