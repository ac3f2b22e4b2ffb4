// The secret store against its two real backing stores: secrets.json in a temporary HOME with no
// session bus, and GNOME Keyring started inside a private session bus (dbus-run-session) for a
// child run of this same binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "platform/headless/shell.hpp"
#if PIMU_HAVE_DESKTOP
#include "platform/linux/secrets_keyring.hpp"
#endif
#include "support/fifo.hpp"
#include "support/temp_home.hpp"
#include "support/unanswered_keyring.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace fs = std::filesystem;
using pimu::secrets::SecretMap;
using pimu::secrets::Store;
using pimu::secrets::StoreKind;
using pimu::test::read_text;
using pimu::test::write_text;

namespace {

constexpr const char* in_bus_variable = "PIMU_TEST_PRIVATE_BUS";
// Names the one case a child run on a keyring whose prompts nobody answers is for.
constexpr const char* unanswered_variable = "PIMU_TEST_UNANSWERED_KEYRING";

// ---- helpers ------------------------------------------------------------------------------------

struct Ran {
    int status = -1;  // exit status, or 128 + signal
    std::string output;
};

// Runs a program (looked up in PATH) with stdout and stderr captured; stdin is /dev/null.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
        for (const auto& e : *env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    Ran ran;
    if (spawned == 0) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
            if (n > 0)
                ran.output.append(buf, static_cast<std::size_t>(n));
        int ws = 0;
        while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        ran.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    ::close(fds[0]);
    return ran;
}

bool in_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        fs::path dir(rest.substr(0, colon));
        if (::access((dir / program).c_str(), X_OK) == 0)
            return true;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return false;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> files_starting_with(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix))
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets an environment variable for one scope, or unsets it (nullopt); restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// Makes this process the reaper of its orphaned descendants while it lives (dbus-run-session leaves
// its bus daemon behind), then collects them: those still running after a grace period are ended.
class OrphanReaper {
public:
    OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~OrphanReaper() {
        for (int round = 0; round < 100 && reap_all(); ++round)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (pid_t pid : children())
            ::kill(pid, SIGKILL);
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;

private:
    // Reaps what has ended; true while children remain.
    static bool reap_all() {
        for (;;) {
            pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
            if (pid > 0)
                continue;
            return pid == 0;
        }
    }
    static std::vector<pid_t> children() {
        std::vector<pid_t> pids;
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::string stat = read_text(e.path() / "stat");
            auto close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
                pids.push_back(static_cast<pid_t>(std::stoi(e.path().filename().string())));
        }
        return pids;
    }
};

// An application handle for the page commands.
struct TestApp {
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime runtime{1, 1};
    pimu::App app{shell, runtime, std::make_shared<pimu::States>()};
};

// Counts calls of the GitHub token hook, registered as the application's state.
class HookCounter {
public:
    explicit HookCounter(const pimu::App& app) {
        app.states().manage(std::make_shared<pimu::secrets::GithubTokenChanged>(
            pimu::secrets::GithubTokenChanged{[calls = m_calls](const pimu::App&) { ++*calls; }}));
    }
    int take() { return m_calls->exchange(0); }

private:
    std::shared_ptr<std::atomic<int>> m_calls = std::make_shared<std::atomic<int>>(0);
};

const pimu::LocalTime frozen{2026, 12, 11, 3, 15, 2};

// The desktop's Secret Service, as start-up hands it to the store; none in a build without a desktop.
pimu::secrets::KeyringOpener desktop_keyring() {
#if PIMU_HAVE_DESKTOP
    return pimu::secrets::open_keyring;
#else
    return {};
#endif
}

// ---- the file store ---------------------------------------------------------------------------

// The desktop's keyring is offered but no session bus is reachable, so the store picks secrets.json
// and never touches a real keyring.
class FileStore : public ::testing::Test {
protected:
    ScopedEnv m_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    ScopedEnv m_runtime_dir{"XDG_RUNTIME_DIR", std::nullopt};
    ScopedEnv m_display{"DISPLAY", std::nullopt};
    pimu::test::TempHome m_home;

    fs::path file() const { return m_home.data() / "secrets.json"; }
    std::string log() const { return read_text(m_home.data() / "pimu.log"); }

    std::unique_ptr<Store> open(Store::Options options = {}) {
        if (!options.clock)
            options.clock = [] { return frozen; };
        if (!options.keyring)
            options.keyring = desktop_keyring();
        auto store = Store::open(file(), std::move(options));
        EXPECT_EQ(store->kind(), StoreKind::File);
        return store;
    }
};

TEST_F(FileStore, NameListsDecideWhoMayReadAndWrite) {
    using pimu::secrets::INTERNAL_SECRET_NAMES;
    using pimu::secrets::USER_SECRET_NAMES;
    const std::vector<std::string_view> user{
        "anthropic-api-key", "openai-api-key", "google-api-key", "openrouter-api-key", "openai-compatible-key",
        "n8n-url",           "n8n-api-key",    "vercel-token",   "github-token",       "stripe-api-key",
        "resend-api-key",    "notion-api-key", "calcom-api-key"};
    const std::vector<std::string_view> internal{"phone-link-cert",  "phone-link-key",  "phone-link-token",
                                                 "phone-relay-room", "phone-relay-key", "phone-relay-access",
                                                 "pimu-account"};
    EXPECT_EQ(std::vector<std::string_view>(USER_SECRET_NAMES.begin(), USER_SECRET_NAMES.end()), user);
    EXPECT_EQ(std::vector<std::string_view>(INTERNAL_SECRET_NAMES.begin(), INTERNAL_SECRET_NAMES.end()), internal);

    auto store = open();
    for (auto name : user) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(store->write_secret(name, "u-" + std::string(name)));
        EXPECT_EQ(store->write_internal_secret(name, "x").error(), "unknown key " + std::string(name));
        EXPECT_EQ(store->read_secret(name), "u-" + std::string(name));
        EXPECT_EQ(store->read_internal_secret(name), std::nullopt);
    }
    for (auto name : internal) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(store->write_internal_secret(name, "i-" + std::string(name)));
        EXPECT_EQ(store->write_secret(name, "x").error(), "unknown key " + std::string(name));
        EXPECT_EQ(store->read_internal_secret(name), "i-" + std::string(name));
        EXPECT_EQ(store->read_secret(name), std::nullopt);
    }
    for (std::string_view name : {"other-tool", "", "GITHUB-TOKEN", "github-token "}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(store->write_secret(name, "x").error(), "unknown key " + std::string(name));
        EXPECT_EQ(store->write_internal_secret(name, "x").error(), "unknown key " + std::string(name));
    }
    // Both lists share the one file; a new launch reads all 20 back.
    EXPECT_EQ(pimu::secrets::load_secrets_file(file()).size(), 20u);
    auto again = open();
    EXPECT_EQ(again->read_internal_secret("pimu-account"), "i-pimu-account");
    EXPECT_EQ(again->read_secret("calcom-api-key"), "u-calcom-api-key");
}

TEST_F(FileStore, FileIsSortedPrettyPrivateAndEmptyWhenCleared) {
    auto store = open();
    ASSERT_TRUE(store->write_secret("github-token", "g"));
    ASSERT_TRUE(store->write_secret("vercel-token", "v"));
    EXPECT_EQ(read_text(file()), "{\n  \"github-token\": \"g\",\n  \"vercel-token\": \"v\"\n}");
    ASSERT_TRUE(store->write_internal_secret("pimu-account", "{\"id\":1}\n\"é\""));
    ASSERT_TRUE(store->write_secret("anthropic-api-key", "a"));
    EXPECT_EQ(read_text(file()),
              "{\n  \"anthropic-api-key\": \"a\",\n  \"github-token\": \"g\",\n"
              "  \"pimu-account\": \"{\\\"id\\\":1}\\n\\\"é\\\"\",\n  \"vercel-token\": \"v\"\n}");
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(m_home.data()), 0700u);

    for (auto name : {"github-token", "vercel-token", "anthropic-api-key"})
        ASSERT_TRUE(store->write_secret(name, ""));
    ASSERT_TRUE(store->write_internal_secret("pimu-account", ""));
    EXPECT_EQ(read_text(file()), "{}");
    EXPECT_EQ(store->read_secret("github-token"), std::nullopt);
    EXPECT_EQ(open()->read_internal_secret("pimu-account"), std::nullopt);
}

TEST(SecretsFile, LoadAcceptsOnlyOneObjectOfTexts) {
    pimu::test::TempHome home;
    struct Case {
        std::string_view name, content;
        SecretMap expected;
    };
    const Case cases[] = {
        {"whitespace around", "\r\n\t {\"github-token\": \"g\"} \n", {{"github-token", "g"}}},
        {"repeated name keeps the last",
         R"({"github-token":"a","vercel-token":"v","github-token":"b"})",
         {{"github-token", "b"}, {"vercel-token", "v"}}},
        {"unknown names are kept", R"({"other-tool":"x"})", {{"other-tool", "x"}}},
        {"empty text is a member", R"({"github-token":""})", {{"github-token", ""}}},
        {"a number anywhere empties all", R"({"github-token":"g","vercel-token":5})", {}},
        {"null value", R"({"github-token":null})", {}},
        {"nested value", R"({"github-token":{"a":"b"}})", {}},
        {"text after the object", R"({"github-token":"g"} x)", {}},
        {"two objects", R"({"github-token":"g"}{})", {}},
        {"array", R"(["g"])", {}},
        {"text", R"("g")", {}},
        {"empty file", "", {}},
        {"byte-order mark", "\xEF\xBB\xBF{\"github-token\":\"g\"}", {}},
        {"cut short", R"({"github-token":"g")", {}},
    };
    auto path = home.path() / "secrets.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(path, std::string(c.content));
        EXPECT_EQ(pimu::secrets::load_secrets_file(path), c.expected);
        EXPECT_EQ(read_text(path), c.content);  // reading never touches the file
    }
    fs::remove(path);
    EXPECT_TRUE(pimu::secrets::load_secrets_file(path).empty());
}

TEST_F(FileStore, EmptyTextReadsAsAbsentAndClearingAbsentWritesNothing) {
    TestApp t;
    write_text(file(), R"({"github-token": "", "vercel-token": "v"})");
    auto store = open();
    EXPECT_EQ(store->read_secret("github-token"), std::nullopt);
    EXPECT_EQ(pimu::secrets::secret_present(*store, "github-token"), false);
    EXPECT_EQ(pimu::secrets::secret_present(*store, "vercel-token"), true);

    auto inode = inode_of(file());
    auto before = read_text(file());
    EXPECT_EQ(pimu::secrets::secret_clear(*store, t.app, "n8n-url"), nlohmann::ordered_json());
    EXPECT_EQ(inode_of(file()), inode);
    EXPECT_EQ(read_text(file()), before);
    EXPECT_EQ(store->read_secret("n8n-url"), std::nullopt);

    // The empty text through secret_set removes the member, as secret_clear does.
    EXPECT_EQ(pimu::secrets::secret_set(*store, t.app, "vercel-token", ""), nlohmann::ordered_json());
    EXPECT_EQ(read_text(file()), "{\n  \"github-token\": \"\"\n}");
    EXPECT_EQ(pimu::secrets::secret_present(*store, "vercel-token"), false);

    // With no file at all, clearing does not create one.
    fs::remove(file());
    EXPECT_TRUE(pimu::secrets::secret_clear(*store, t.app, "stripe-api-key"));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(FileStore, CacheAnswersUntilTheNameIsStoredOrTheProgramStartsAgain) {
    write_text(file(), R"({"github-token": "one"})");
    auto store = open();
    EXPECT_EQ(store->read_secret("github-token"), "one");
    EXPECT_EQ(store->read_secret("vercel-token"), std::nullopt);
    write_text(file(), R"({"github-token": "two", "vercel-token": "v", "n8n-url": "u"})");
    EXPECT_EQ(store->read_secret("github-token"), "one");
    EXPECT_EQ(store->read_secret("vercel-token"), std::nullopt);  // absent is cached too
    EXPECT_EQ(store->read_secret("n8n-url"), "u");                // never read before: read now
    EXPECT_EQ(open()->read_secret("github-token"), "two");
    ASSERT_TRUE(store->write_secret("github-token", "three"));
    EXPECT_EQ(store->read_secret("github-token"), "three");
}

TEST_F(FileStore, FailedSaveKeepsFileAndCacheAndAnnouncesNothing) {
    TestApp t;
    HookCounter hook(t.app);
    auto store = open();
    ASSERT_TRUE(pimu::secrets::secret_set(*store, t.app, "github-token", "old"));
    EXPECT_EQ(hook.take(), 1);
    auto before = read_text(file());
    // The atomic write's temporary name is taken by a folder, so the save fails.
    fs::create_directory(m_home.data() / fmt::format(".secrets.json.tmp-{}", ::getpid()));

    auto set = pimu::secrets::secret_set(*store, t.app, "github-token", "new");
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().find("Is a directory"), std::string::npos) << set.error();
    auto clear = pimu::secrets::secret_clear(*store, t.app, "github-token");
    ASSERT_FALSE(clear);
    EXPECT_EQ(hook.take(), 0);
    EXPECT_EQ(store->read_secret("github-token"), "old");
    EXPECT_EQ(read_text(file()), before);
}

TEST_F(FileStore, PageCommandsNeverSetTheCompatibleKeyOrInternalNames) {
    TestApp t;
    auto store = open();
    EXPECT_EQ(pimu::secrets::secret_set(*store, t.app, "openai-compatible-key", "http://x|k").error(),
              "use local_set_key");
    EXPECT_FALSE(fs::exists(file()));
    // The local-server command stores it through write_secret; the page may still clear it.
    ASSERT_TRUE(store->write_secret("openai-compatible-key", "http://x|k"));
    EXPECT_EQ(pimu::secrets::secret_present(*store, "openai-compatible-key"), true);
    EXPECT_EQ(pimu::secrets::secret_clear(*store, t.app, "openai-compatible-key"), nlohmann::ordered_json());
    EXPECT_EQ(pimu::secrets::load_secrets_file(file()).count("openai-compatible-key"), 0u);

    ASSERT_TRUE(store->write_internal_secret("phone-link-token", "tok"));
    EXPECT_EQ(pimu::secrets::secret_set(*store, t.app, "phone-link-token", "x").error(),
              "unknown key phone-link-token");
    EXPECT_EQ(pimu::secrets::secret_clear(*store, t.app, "phone-link-token").error(), "unknown key phone-link-token");
    EXPECT_EQ(pimu::secrets::secret_present(*store, "phone-link-token"), false);
    EXPECT_EQ(pimu::secrets::secret_present(*store, "no-such-name"), false);
    EXPECT_EQ(store->read_internal_secret("phone-link-token"), "tok");
}

TEST_F(FileStore, GithubHookRunsOnlyWhenTheStoredTokenChanged) {
    TestApp t;
    HookCounter hook(t.app);
    auto store = open();
    struct Step {
        const char* what;
        bool clear;
        std::string key, value;
        int calls;
    };
    const Step steps[] = {
        {"first token", false, "github-token", "t1", 1},
        {"same token again", false, "github-token", "t1", 0},
        {"another token", false, "github-token", "t2", 1},
        {"another name", false, "vercel-token", "v", 0},
        {"clear a present token", true, "github-token", "", 1},
        {"clear an absent token", true, "github-token", "", 0},
        {"set empty while absent", false, "github-token", "", 0},
        {"set again", false, "github-token", "t3", 1},
        {"set empty while present", false, "github-token", "", 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        auto r = s.clear ? pimu::secrets::secret_clear(*store, t.app, s.key)
                         : pimu::secrets::secret_set(*store, t.app, s.key, s.value);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(hook.take(), s.calls);
    }
}

TEST_F(FileStore, ConcurrentStoresOfDifferentNamesKeepEveryMember) {
    auto store = open();
    constexpr int rounds = 40;
    std::vector<std::thread> threads;
    for (auto name : pimu::secrets::USER_SECRET_NAMES)
        threads.emplace_back([&, name] {
            for (int i = 0; i < rounds; ++i) {
                ASSERT_TRUE(store->write_secret(name, fmt::format("{}-{}", name, i)));
                ASSERT_EQ(store->read_secret(name), fmt::format("{}-{}", name, i));
            }
        });
    for (auto& th : threads)
        th.join();
    auto map = pimu::secrets::load_secrets_file(file());
    ASSERT_EQ(map.size(), pimu::secrets::USER_SECRET_NAMES.size());
    for (auto name : pimu::secrets::USER_SECRET_NAMES)
        EXPECT_EQ(map[std::string(name)], fmt::format("{}-{}", name, rounds - 1));
}

// A read or store that has released the store lock but not yet updated the cache, while another
// thread stores the same name: afterwards the cache holds what the last store wrote.
TEST_F(FileStore, CacheKeepsTheLastStoreWhenAnotherThreadOverlaps) {
    struct Case {
        const char* name;
        Store::Gap gap;
    };
    for (auto c : {Case{"a read overlapped by a store", Store::Gap::AfterRead},
                   Case{"a store overlapped by a later store", Store::Gap::AfterStore}}) {
        SCOPED_TRACE(c.name);
        write_text(file(), R"({"github-token": "old"})");
        Store* self = nullptr;
        bool overlapped = false;
        Store::Options options;
        options.gap = [&](Store::Gap at, std::string_view) {
            if (at != c.gap || std::exchange(overlapped, true))
                return;
            std::thread other([&] { ASSERT_TRUE(self->write_secret("github-token", "new")); });
            other.join();
        };
        auto store = open(std::move(options));
        self = store.get();
        if (c.gap == Store::Gap::AfterRead)
            EXPECT_EQ(store->read_secret("github-token"), "old");  // what it read before the store
        else
            ASSERT_TRUE(store->write_secret("github-token", "older"));
        ASSERT_TRUE(overlapped);
        EXPECT_EQ(store->read_secret("github-token"), "new");
        EXPECT_EQ(pimu::secrets::load_secrets_file(file()).at("github-token"), "new");
    }
}

TEST_F(FileStore, ReadersAndWritersOfOneNameAgreeWithTheFileAtTheEnd) {
    auto store = open();
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!done)
                (void)store->read_secret("stripe-api-key");
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 30; ++i)
                ASSERT_TRUE(store->write_secret("stripe-api-key", i % 7 == 6 ? "" : fmt::format("w{}-{}", w, i)));
        });
    for (auto& th : writers)
        th.join();
    done = true;
    for (auto& th : readers)
        th.join();
    auto map = pimu::secrets::load_secrets_file(file());
    auto it = map.find("stripe-api-key");
    EXPECT_EQ(store->read_secret("stripe-api-key"),
              it == map.end() ? std::nullopt : std::optional<std::string>(it->second));
}

TEST_F(FileStore, UnusableFileIsKeptAsideBeforeItIsReplaced) {
    const std::string corrupt = R"({"github-token": "kept-1", "vercel-token": 5})";
    write_text(file(), corrupt);
    auto store = open();
    EXPECT_EQ(store->read_secret("github-token"), std::nullopt);
    EXPECT_EQ(read_text(file()), corrupt);  // a read sets nothing aside
    // Removing a name the unusable file does not hold writes nothing either.
    ASSERT_TRUE(store->write_secret("vercel-token", ""));
    EXPECT_EQ(read_text(file()), corrupt);
    EXPECT_TRUE(files_starting_with(m_home.data(), "secrets.json.").empty());

    ASSERT_TRUE(store->write_secret("n8n-url", "u"));
    auto copy = m_home.data() / "secrets.json.corrupt-20261211-031502";
    EXPECT_EQ(read_text(copy), corrupt);
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_EQ(read_text(file()), "{\n  \"n8n-url\": \"u\"\n}");
    EXPECT_NE(log().find("secrets: " + file().string() + " is not usable — kept as " + copy.string()),
              std::string::npos)
        << log();

    // Another unusable file in the same second gets the next free name.
    write_text(file(), "not json");
    ASSERT_TRUE(store->write_secret("n8n-url", "u2"));
    EXPECT_EQ(read_text(m_home.data() / "secrets.json.corrupt-20261211-031502-1"), "not json");

    // A blank file holds nothing worth keeping.
    write_text(file(), " \n");
    ASSERT_TRUE(store->write_secret("n8n-url", "u3"));
    EXPECT_EQ(files_starting_with(m_home.data(), "secrets.json.").size(), 2u);
}

TEST_F(FileStore, FileThatCannotBeKeptAsideOrReadIsLeftAsItIs) {
    auto store = open();
    // Every name a copy could take is taken.
    const std::string corrupt = "[\"kept-2\"]";
    write_text(file(), corrupt);
    std::string base = (m_home.data() / "secrets.json.corrupt-20261211-031502").string();
    write_text(base, "x");
    for (int i = 1; i < 100; ++i)
        write_text(fmt::format("{}-{}", base, i), "x");
    auto stored = store->write_secret("github-token", "g");
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().find("too many copies named " + base), std::string::npos) << stored.error();
    EXPECT_EQ(read_text(file()), corrupt);
    EXPECT_EQ(store->read_secret("github-token"), std::nullopt);

    // A secrets.json that cannot be read (here a folder) may hold keys: it is never replaced.
    fs::remove(file());
    fs::create_directories(file() / "inside");
    stored = store->write_secret("vercel-token", "v");
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().find("left as it is"), std::string::npos) << stored.error();
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
    EXPECT_EQ(store->read_secret("vercel-token"), std::nullopt);

    // Nor one that is a FIFO, which is not waited on either.
    fs::remove_all(file());
    ASSERT_TRUE(pimu::test::make_fifo(file()));
    EXPECT_TRUE(pimu::test::ends_within([&] { stored = store->write_secret("vercel-token", "v"); },
                                        std::chrono::seconds(20), {file()}));
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().find("left as it is"), std::string::npos) << stored.error();
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(file())));
}

TEST_F(FileStore, NoValueEverReachesTheLog) {
    TestApp t;
    const std::vector<std::string> values{"sk-ant-SECRET-0001", "ghp_SECRET0002", "relay-SECRET-0003",
                                          "{\"token\":\"SECRET-0004\"}"};
    write_text(file(), R"({"github-token": "ghp_SECRET0000", "n": 1})");
    auto store = open();
    std::vector<std::string> errors;
    auto keep_error = [&](const auto& r) {
        if (!r)
            errors.push_back(r.error());
    };
    keep_error(pimu::secrets::secret_set(*store, t.app, "anthropic-api-key", values[0]));  // sets aside
    keep_error(pimu::secrets::secret_set(*store, t.app, "github-token", values[1]));
    keep_error(store->write_internal_secret("phone-relay-key", values[2]));
    keep_error(store->write_internal_secret("pimu-account", values[3]));
    keep_error(pimu::secrets::secret_set(*store, t.app, "phone-relay-key", values[2]));
    keep_error(pimu::secrets::secret_set(*store, t.app, "openai-compatible-key", values[0]));
    fs::create_directory(m_home.data() / fmt::format(".secrets.json.tmp-{}", ::getpid()));
    keep_error(pimu::secrets::secret_set(*store, t.app, "github-token", values[0]));
    EXPECT_EQ(errors.size(), 3u);

    auto text = log();
    EXPECT_NE(text.find("keys are kept in " + file().string()), std::string::npos) << text;
    for (const auto& v : values) {
        EXPECT_EQ(text.find(v), std::string::npos) << v;
        for (const auto& e : errors)
            EXPECT_EQ(e.find(v), std::string::npos) << e;
    }
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

// The application's store, used by the rest of the program, sits in the data folder; each
// application has its own.
TEST_F(FileStore, ApplicationStoreKeepsSecretsInTheDataFolder) {
    TestApp t;
    auto& store = pimu::secrets::app_store(t.app);
    EXPECT_EQ(&store, &pimu::secrets::app_store(t.app));
    ASSERT_TRUE(store.write_internal_secret("phone-relay-room", "room"));
    ASSERT_TRUE(pimu::secrets::secret_set(t.app, "resend-api-key", "re"));
    EXPECT_EQ(pimu::secrets::secrets_path(), file());
    EXPECT_EQ(store.kind(), StoreKind::File);
    EXPECT_EQ(pimu::secrets::secret_store(t.app), "file");
    EXPECT_EQ(read_text(file()), "{\n  \"phone-relay-room\": \"room\",\n  \"resend-api-key\": \"re\"\n}");
    EXPECT_EQ(store.read_secret("resend-api-key"), "re");
    EXPECT_EQ(pimu::secrets::secret_present(t.app, "resend-api-key"), true);
    EXPECT_EQ(pimu::secrets::secret_clear(t.app, "resend-api-key"), nlohmann::ordered_json());
    EXPECT_EQ(store.write_secret("phone-relay-room", "x").error(), "unknown key phone-relay-room");

    TestApp other;
    EXPECT_NE(&pimu::secrets::app_store(other.app), &store);
    EXPECT_EQ(pimu::secrets::app_store(other.app).read_internal_secret("phone-relay-room"), "room");
}

// The keyring start-up registers the store with is asked once, when a secret is first needed.
TEST_F(FileStore, RegisteredKeyringIsAskedOnFirstUse) {
    TestApp t;
    int asked = 0;
    t.app.states().manage(std::make_shared<pimu::secrets::Secrets>(
        [&]() -> std::expected<std::unique_ptr<pimu::secrets::Backend>, std::string> {
            ++asked;
            return std::unexpected("no keyring here");
        }));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(pimu::secrets::app_store(t.app).kind(), StoreKind::File);
    EXPECT_EQ(pimu::secrets::app_store(t.app).read_secret("github-token"), std::nullopt);
    EXPECT_EQ(asked, 1);
}

// ---- the keyring store --------------------------------------------------------------------------
// These run in a child of this binary inside `dbus-run-session`, with gnome-keyring-daemon started
// and unlocked there and HOME pointing at a temporary folder, so no real keyring is ever touched.

std::optional<std::string> keyring_lookup(const std::string& name) {
    auto ran = run({"secret-tool", "lookup", "name", name});
    if (ran.status != 0)
        return std::nullopt;
    return ran.output;
}

// Items found for the name, as "secret = ..." lines of secret-tool.
std::vector<std::string> keyring_items(const std::string& name) {
    auto ran = run({"secret-tool", "search", "--all", "name", name});
    std::vector<std::string> secrets;
    std::size_t at = 0;
    while ((at = ran.output.find("secret = ", at)) != std::string::npos) {
        auto end = ran.output.find('\n', at);
        secrets.push_back(ran.output.substr(at + 9, end - at - 9));
        at = end;
    }
    return secrets;
}

std::unique_ptr<Store> open_keyring_store(const fs::path& file) {
    auto store = Store::open(file, {.keyring = desktop_keyring()});
    EXPECT_EQ(store->kind(), StoreKind::Keyring);
    return store;
}

void moves_file_keys_into_the_keyring() {
    pimu::test::TempHome home;
    auto file = home.data() / "secrets.json";
    write_text(file, R"({"github-token": "ghp_MOVED1", "phone-link-key": "pk_MOVED2",)"
                     R"( "other-tool": "left-alone", "n8n-url": ""})");
    auto store = open_keyring_store(file);
    EXPECT_EQ(read_text(file), "{\n  \"other-tool\": \"left-alone\"\n}");
    EXPECT_EQ(keyring_lookup("github-token"), "ghp_MOVED1");
    EXPECT_EQ(keyring_lookup("phone-link-key"), "pk_MOVED2");
    EXPECT_EQ(store->read_secret("github-token"), "ghp_MOVED1");
    EXPECT_EQ(store->read_internal_secret("phone-link-key"), "pk_MOVED2");

    // A later launch finds them in the keyring and leaves the file alone.
    auto again = open_keyring_store(file);
    EXPECT_EQ(again->read_secret("github-token"), "ghp_MOVED1");
    EXPECT_EQ(read_text(file), "{\n  \"other-tool\": \"left-alone\"\n}");

    auto log = read_text(home.data() / "pimu.log");
    EXPECT_NE(log.find("secrets: moved 2 keys from " + file.string() + " into the keyring"), std::string::npos) << log;
    EXPECT_NE(log.find("secrets: keys are kept in the keyring"), std::string::npos) << log;
    EXPECT_EQ(log.find("MOVED"), std::string::npos) << log;
    ASSERT_TRUE(again->write_secret("github-token", ""));
    ASSERT_TRUE(again->write_internal_secret("phone-link-key", ""));
}

void keeps_one_item_per_name_and_removes_on_empty() {
    pimu::test::TempHome home;
    auto file = home.data() / "secrets.json";
    TestApp t;
    HookCounter hook(t.app);
    auto store = open_keyring_store(file);
    const std::string odd = std::string("line one\nline two é ✓ \"q\" ") + '\0' + "after nul";
    ASSERT_TRUE(pimu::secrets::secret_set(*store, t.app, "vercel-token", "vt_FIRST"));
    ASSERT_TRUE(pimu::secrets::secret_set(*store, t.app, "vercel-token", "vt_SECOND"));
    ASSERT_TRUE(pimu::secrets::secret_set(*store, t.app, "github-token", "ghp_THIRD"));
    ASSERT_TRUE(store->write_internal_secret("pimu-account", odd));
    EXPECT_EQ(hook.take(), 1);
    EXPECT_EQ(keyring_items("vercel-token"), std::vector<std::string>{"vt_SECOND"});
    EXPECT_FALSE(fs::exists(file));

    auto again = open_keyring_store(file);  // a new launch: nothing cached
    EXPECT_EQ(again->read_secret("vercel-token"), "vt_SECOND");
    EXPECT_EQ(again->read_internal_secret("pimu-account"), odd);

    EXPECT_EQ(pimu::secrets::secret_clear(*again, t.app, "github-token"), nlohmann::ordered_json());
    EXPECT_EQ(hook.take(), 1);
    ASSERT_TRUE(pimu::secrets::secret_set(*again, t.app, "vercel-token", ""));
    ASSERT_TRUE(again->write_internal_secret("pimu-account", ""));
    EXPECT_TRUE(keyring_items("vercel-token").empty());
    EXPECT_EQ(keyring_lookup("github-token"), std::nullopt);
    EXPECT_EQ(pimu::secrets::secret_present(*again, "vercel-token"), false);
    EXPECT_EQ(open_keyring_store(file)->read_internal_secret("pimu-account"), std::nullopt);
    EXPECT_FALSE(fs::exists(file));

    auto log = read_text(home.data() / "pimu.log");
    for (auto v : {"FIRST", "SECOND", "THIRD", "line one"})
        EXPECT_EQ(log.find(v), std::string::npos) << log;
}

void reads_what_another_program_stored_in_the_keyring() {
    pimu::test::TempHome home;
    // Stored the way the store itself does: schema attribute plus the name.
    std::string script =
        "printf %s 'nk_OUTSIDE' | secret-tool store --label='Pimu: notion-api-key' "
        "xdg:schema app.pimu.Secret name notion-api-key";
    ASSERT_EQ(run({"sh", "-c", script}).status, 0);
    auto store = open_keyring_store(home.data() / "secrets.json");
    EXPECT_EQ(store->read_secret("notion-api-key"), "nk_OUTSIDE");
    ASSERT_TRUE(store->write_secret("notion-api-key", ""));
    EXPECT_EQ(keyring_lookup("notion-api-key"), std::nullopt);
}

// Locks the login collection for the rest of the run (unlocking needs a prompt), so it runs last.
void keeps_keys_in_the_file_when_the_keyring_refuses_them() {
    pimu::test::TempHome home;
    auto file = home.data() / "secrets.json";
    const std::string content = R"({"github-token": "ghp_STAYS", "pimu-account": "acct_STAYS"})";
    write_text(file, content);
    auto lock =
        run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
             "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"});
    ASSERT_EQ(lock.status, 0) << lock.output;

    auto store = Store::open(file, {.keyring = desktop_keyring()});
    EXPECT_EQ(store->kind(), StoreKind::File);
    EXPECT_EQ(read_text(file), content);
    EXPECT_EQ(store->read_secret("github-token"), "ghp_STAYS");
    ASSERT_TRUE(store->write_secret("vercel-token", "vt_STAYS"));
    EXPECT_EQ(pimu::secrets::load_secrets_file(file).size(), 3u);

    auto log = read_text(home.data() / "pimu.log");
    EXPECT_NE(log.find("keys could not be moved into it"), std::string::npos) << log;
    EXPECT_NE(log.find("keys are kept in " + file.string()), std::string::npos) << log;
    EXPECT_EQ(log.find("STAYS"), std::string::npos) << log;
}

struct InBusCase {
    const char* name;
    void (*body)();
};
constexpr InBusCase in_bus_cases[] = {
    {"MovesFileKeysIntoTheKeyring", moves_file_keys_into_the_keyring},
    {"KeepsOneItemPerNameAndRemovesOnEmpty", keeps_one_item_per_name_and_removes_on_empty},
    {"ReadsWhatAnotherProgramStored", reads_what_another_program_stored_in_the_keyring},
    {"KeepsKeysInTheFileWhenTheKeyringRefusesThem", keeps_keys_in_the_file_when_the_keyring_refuses_them},
};

// ---- a keyring whose prompts nobody answers -------------------------------------------------------
// Each case runs in a child of this binary on a private session bus of its own, with GNOME Keyring
// and a system prompter that takes every prompt and never answers it.

using pimu::test::UnansweredKeyring;
using namespace std::chrono_literals;

// Without a keyring to store in, the first store would ask for a new keyring's password: the keys
// go to the file, and nothing prompts. The limits are far longer than the test may run, so only
// that fallback lets it pass.
void no_default_keyring_keeps_keys_in_the_file() {
    pimu::test::TempHome home;
    UnansweredKeyring keyring(UnansweredKeyring::State::NoDefault);
    ASSERT_EQ(keyring.error(), "");
    pimu::secrets::Secrets secrets(desktop_keyring(), {.open = 10min, .call = 10min});
    auto& store = secrets.store();
    EXPECT_EQ(store.kind(), StoreKind::File);
    ASSERT_TRUE(store.write_internal_secret("phone-link-key", "pk_IN_FILE"));
    EXPECT_EQ(pimu::secrets::load_secrets_file(home.data() / "secrets.json"),
              (SecretMap{{"phone-link-key", "pk_IN_FILE"}}));
    EXPECT_EQ(keyring.prompts_opened(), 0);
    auto log = read_text(home.data() / "pimu.log");
    EXPECT_NE(log.find("it has no default keyring, and making one asks for a password"), std::string::npos) << log;
}

// A locked keyring asks for its password on the first call; that caller gets its answer at the
// limit, and the callers queued behind it fail at once instead of each
// prompting and waiting in turn.
void locked_keyring_answers_every_caller_within_the_limit() {
    pimu::test::TempHome home;
    UnansweredKeyring keyring(UnansweredKeyring::State::Locked);
    ASSERT_EQ(keyring.error(), "");
    pimu::secrets::Secrets secrets(desktop_keyring(), {.open = 10min, .call = 2s, .rest = 10min});
    auto& store = secrets.store();
    ASSERT_EQ(store.kind(), StoreKind::Keyring);

    // One lookup opens the prompt; fifteen more callers come while it waits.
    constexpr int callers = 16;
    std::vector<std::string> outcomes(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        if (i == 1) {
            EXPECT_TRUE(pimu::test::wait_until([&] { return keyring.prompts_opened() == 1; }, 30s));
        }
        threads.emplace_back([&, i] {
            if (i % 2 == 0) {
                auto got = store.read_secret(UnansweredKeyring::stored_name);
                outcomes[i] = got ? "read " + *got : "absent";
            } else {
                auto put = store.write_secret("vercel-token", "vt_NEVER_STORED");
                outcomes[i] = put ? "stored" : put.error();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < callers; ++i) {
        if (i % 2 == 0)
            EXPECT_EQ(outcomes[i], "absent") << i;
        else
            EXPECT_TRUE(
                outcomes[i].starts_with("could not store vercel-token in the keyring: the keyring did not "
                                        "answer"))
                << i << ": " << outcomes[i];
    }
    EXPECT_EQ(keyring.prompts_opened(), 1);
    // The lookup that callers use before making a key anew tells a late keyring from an empty one.
    auto looked = store.lookup_internal_secret("phone-link-key");
    ASSERT_FALSE(looked);
    EXPECT_NE(looked.error().find("the keyring"), std::string::npos) << looked.error();
    auto log = read_text(home.data() / "pimu.log");
    EXPECT_NE(log.find("the keyring did not answer within 2 s"), std::string::npos) << log;
    EXPECT_EQ(log.find("a moment ago"), std::string::npos) << log;  // the late call alone says why
    EXPECT_EQ(log.find("NEVER_STORED"), std::string::npos) << log;
}

// Giving up (the program's end) ends a wait on an open prompt at once, and later calls fail.
void giving_up_ends_a_wait_on_a_prompt() {
    pimu::test::TempHome home;
    UnansweredKeyring keyring(UnansweredKeyring::State::Locked);
    ASSERT_EQ(keyring.error(), "");
    pimu::secrets::Secrets secrets(desktop_keyring(), {.open = 10min, .call = 10min});
    std::atomic<bool> done = false;
    std::optional<std::string> got = "not read";
    std::thread reader([&] {
        got = secrets.store().read_secret(UnansweredKeyring::stored_name);
        done = true;
    });
    EXPECT_TRUE(pimu::test::wait_until([&] { return keyring.prompts_opened() == 1; }, 30s));
    secrets.give_up();
    EXPECT_TRUE(pimu::test::wait_until([&] { return done.load(); }, 60s));
    reader.join();
    EXPECT_EQ(got, std::nullopt);
    auto put = secrets.store().write_secret("vercel-token", "vt_AFTER");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), "could not store vercel-token in the keyring: Pimu is quitting");
}

// A keyring unlocked another way while our prompt is still up (the user unlocks it at the desktop)
// is asked again after the rest, on a fresh path: the late call still waits inside libsecret.
void keyring_unlocked_meanwhile_is_asked_again() {
    pimu::test::TempHome home;
    UnansweredKeyring keyring(UnansweredKeyring::State::Locked);
    ASSERT_EQ(keyring.error(), "");
    pimu::secrets::Secrets secrets(desktop_keyring(), {.open = 10min, .call = 2s, .rest = 1s});
    auto& store = secrets.store();
    ASSERT_EQ(store.kind(), StoreKind::Keyring);
    EXPECT_EQ(store.read_secret(UnansweredKeyring::stored_name), std::nullopt);  // late, at its limit
    EXPECT_EQ(keyring.prompts_opened(), 1);
    ASSERT_EQ(keyring.unlock(), "");
    std::optional<std::string> got;
    EXPECT_TRUE(pimu::test::wait_until(
        [&] {
            got = store.read_secret(UnansweredKeyring::stored_name);
            return got.has_value();
        },
        60s));
    EXPECT_EQ(got, "ghp_LOCKED_AWAY");
    EXPECT_EQ(keyring.prompts_opened(), 1);
}

constexpr InBusCase unanswered_cases[] = {
    {"NoDefaultKeyringKeepsKeysInTheFile", no_default_keyring_keeps_keys_in_the_file},
    {"LockedKeyringAnswersEveryCallerWithinTheLimit", locked_keyring_answers_every_caller_within_the_limit},
    {"GivingUpEndsAWaitOnAPrompt", giving_up_ends_a_wait_on_a_prompt},
    {"KeyringUnlockedMeanwhileIsAskedAgain", keyring_unlocked_meanwhile_is_asked_again},
};

class InBusTest : public ::testing::Test {
public:
    explicit InBusTest(void (*body)()) : m_body(body) {}
    void TestBody() override { m_body(); }

private:
    void (*m_body)();
};

// Registered only in the child run, where a private session bus and keyring are up.
[[maybe_unused]] const bool in_bus_registered = [] {
    auto add = [](const char* suite, const auto& cases) {
        for (const auto& c : cases) {
            auto body = c.body;
            ::testing::RegisterTest(suite, c.name, nullptr, nullptr, __FILE__, __LINE__,
                                    [body]() -> ::testing::Test* { return new InBusTest(body); });
        }
    };
    if (std::getenv(in_bus_variable))
        add("KeyringInBus", in_bus_cases);
    if (std::getenv(unanswered_variable))
        add("KeyringUnanswered", unanswered_cases);
    return true;
}();

// The environment of a child run on a private session bus: this one without the desktop's bus,
// display and folders, with HOME in `home` and `variable` set to `value`.
std::vector<std::string> child_env(const pimu::test::TempHome& home, const char* variable, const std::string& value) {
    auto run_dir = home.path() / "run";
    fs::create_directory(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (name != "HOME" && name != "XDG_RUNTIME_DIR" && name != "XDG_DATA_HOME" && name != "XDG_CONFIG_HOME" &&
            name != "XDG_CACHE_HOME" && name != "DBUS_SESSION_BUS_ADDRESS" && name != "DISPLAY" &&
            name != "WAYLAND_DISPLAY" && name != in_bus_variable && name != unanswered_variable)
            env.emplace_back(entry);
    }
    env.push_back("HOME=" + home.path().string());
    env.push_back("XDG_RUNTIME_DIR=" + run_dir.string());
    env.push_back(std::string(variable) + "=" + value);
    return env;
}

// Starts a private session bus with an unlocked GNOME Keyring and runs the in-bus tests there.
TEST(KeyringStore, WorksInsideAPrivateSessionBusWithGnomeKeyring) {
    if (!desktop_keyring())
        GTEST_SKIP() << "this build has no desktop, so no Secret Service backend";
    for (const char* tool : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool", "timeout"})
        if (!in_path(tool))
            GTEST_SKIP() << "the keyring store cannot be tested here: " << tool
                         << " is missing (scripts/install-deps installs it)";

    pimu::test::TempHome home;  // the keyring daemon's HOME: keyrings land inside it
    auto env = child_env(home, in_bus_variable, "1");

    // The daemon reads the login keyring's password on stdin and unlocks it; the tests start once
    // the Secret Service name is owned on the bus, and the daemon is stopped after them.
    const std::string script = R"(
printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>"$HOME/keyring.log" &
keyring=$!
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
  tries=$((tries + 1))
  if [ $tries -gt 200 ]; then echo "gnome-keyring-daemon did not come up"; cat "$HOME/keyring.log"; kill $keyring; exit 77; fi
  sleep 0.05
done
"$@"
status=$?
kill $keyring
wait $keyring
exit $status
)";
    auto self = fs::read_symlink("/proc/self/exe").string();
    OrphanReaper reaper;
    auto ran = run({"timeout", "-k", "5", "120", "dbus-run-session", "--", "sh", "-c", script, "sh", self,
                    "--gtest_filter=KeyringInBus.*"},
                   &env);
    if (ran.status == 77)
        GTEST_SKIP() << "the keyring store cannot be tested here:\n" << ran.output;
    ASSERT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find(fmt::format("[  PASSED  ] {} tests.", std::size(in_bus_cases))), std::string::npos)
        << ran.output;
}

// Runs each case on a keyring whose prompts nobody answers, in a child on a fresh private bus.
TEST(KeyringStore, PromptsNobodyAnswersNeverHoldACaller) {
    if (!desktop_keyring())
        GTEST_SKIP() << "this build has no desktop, so no Secret Service backend";
    auto missing = UnansweredKeyring::missing_tool();
    for (const char* tool : {"dbus-run-session", "timeout"})
        if (missing.empty() && !in_path(tool))
            missing = tool;
    if (!missing.empty())
        GTEST_SKIP() << "the keyring store cannot be tested here: " << missing
                     << " is missing (scripts/install-deps installs it)";
    auto self = fs::read_symlink("/proc/self/exe").string();
    for (const auto& c : unanswered_cases) {
        pimu::test::TempHome home;
        auto env = child_env(home, unanswered_variable, c.name);
        OrphanReaper reaper;
        // A case that waits on the prompt for good is ended by the outer limit, and fails.
        auto ran = run({"timeout", "-k", "5", "120", "dbus-run-session", "--", self,
                        std::string("--gtest_filter=KeyringUnanswered.") + c.name},
                       &env);
        EXPECT_EQ(ran.status, 0) << c.name << "\n" << ran.output;
        EXPECT_NE(ran.output.find("[  PASSED  ] 1 test."), std::string::npos) << c.name << "\n" << ran.output;
    }
}

}  // namespace
