#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace shell {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, as the guard's folder would be.
class InstanceFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name =
            "instance-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        folder_ = fs::path(::testing::TempDir()) / name;
        // Under a long temporary folder the sockets made here would not fit
        // a socket address: /tmp then.
        const fs::path deepest = folder_ / ("movrix-" + std::to_string(::getuid())) / "movrix.DPS.instance.v1.restore";
        if (deepest.native().size() >= sizeof(sockaddr_un::sun_path)) folder_ = fs::path("/tmp") / name;
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        ::chmod(folder_.c_str(), 0700);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path lock_path() const { return folder_ / "movrix.DPS.instance.v1.lock"; }
    fs::path socket_path() const { return folder_ / "movrix.DPS.instance.v1.restore"; }

    std::unique_ptr<Instance> first() {
        auto guard = acquire_single_instance(folder_);
        EXPECT_TRUE(guard) << guard.error();
        EXPECT_TRUE(guard && *guard);
        return guard ? std::move(*guard) : nullptr;
    }

    // Connects to the restore socket as a raw client.
    int connect_raw() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = socket_path();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
        return fd;
    }

    fs::path folder_;
};

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(InstanceFolder, ALaterStartAsksTheFirstToRestoreAndEnds) {
    auto instance = first();
    ASSERT_TRUE(instance);
    EXPECT_EQ(mode_of(lock_path()), 0600u);
    EXPECT_EQ(mode_of(socket_path()), 0600u);

    for (int start = 0; start < 2; ++start) {
        auto later = acquire_single_instance(folder_);
        ASSERT_TRUE(later) << later.error();
        EXPECT_EQ(*later, nullptr);
    }
    EXPECT_TRUE(instance->restore_channel()->wait_restore_request());
    EXPECT_TRUE(instance->restore_channel()->wait_restore_request());
}

TEST_F(InstanceFolder, AnEndedInstanceLeavesTheWayFree) {
    first().reset();
    EXPECT_FALSE(fs::exists(socket_path()));
    auto again = first();
    ASSERT_TRUE(again);

    // A socket file left by an instance that was killed does not stop the next one.
    again.reset();
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    auto after_crash = first();
    ASSERT_TRUE(after_crash);
    auto later = acquire_single_instance(folder_);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, nullptr);
    EXPECT_TRUE(after_crash->restore_channel()->wait_restore_request());
}

TEST_F(InstanceFolder, SilentOrWrongClientsAreNoRestoreRequests) {
    auto instance = first();
    ASSERT_TRUE(instance);
    int silent = connect_raw();
    int wrong = connect_raw();
    ASSERT_EQ(::send(wrong, "x", 1, MSG_NOSIGNAL), 1);
    ::close(wrong);
    auto later = acquire_single_instance(folder_);
    ASSERT_TRUE(later) << later.error();
    // Skips the client that never writes and the one with a wrong byte.
    EXPECT_TRUE(instance->restore_channel()->wait_restore_request());
    ::close(silent);
}

TEST_F(InstanceFolder, ShuttingTheChannelDownEndsTheWait) {
    auto instance = first();
    ASSERT_TRUE(instance);
    auto channel = instance->restore_channel();
    auto waiting = std::async(std::launch::async, [channel] { return channel->wait_restore_request(); });
    // Whether the wait has begun or not, it must end with false.
    channel->shut_down();
    EXPECT_FALSE(waiting.get());
}

TEST_F(InstanceFolder, ALockHolderThatDoesNotAnswerIsAnError) {
    int holder = ::open(lock_path().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto outcome = acquire_single_instance(folder_);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "the running instance does not answer");
    ::close(holder);
}

TEST_F(InstanceFolder, AFolderThatCannotBeWrittenIsAnErrorWithItsCode) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
    ::chmod(folder_.c_str(), 0500);
    auto outcome = acquire_single_instance(folder_);
    ::chmod(folder_.c_str(), 0700);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("Permission denied (0x8007000D)"), std::string::npos) << outcome.error();
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(InstanceFolder, TheRuntimeFolderIsUsedWhenItIsTheUsers) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", folder_.string());
    auto folder = instance_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, folder_);
}

TEST_F(InstanceFolder, OtherwiseAPrivateFolderUnderTheTemporaryFolder) {
    ScopedEnv temp("TMPDIR", folder_.string());
    fs::path expected = folder_ / ("movrix-" + std::to_string(::getuid()));
    for (std::optional<std::string> runtime : {std::optional<std::string>(), std::optional<std::string>("relative/run"),
                                               std::optional<std::string>((folder_ / "missing").string())}) {
        ScopedEnv unset("XDG_RUNTIME_DIR", runtime);
        auto folder = instance_folder();
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(*folder, expected);
        EXPECT_EQ(mode_of(expected), 0700u);
    }

    // An existing folder that others can read is closed again.
    ::chmod(expected.c_str(), 0755);
    ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
    ASSERT_TRUE(instance_folder());
    EXPECT_EQ(mode_of(expected), 0700u);

    // A symbolic link in its place is refused, not followed.
    fs::remove_all(expected);
    fs::create_directories(folder_ / "elsewhere");
    fs::create_directory_symlink(folder_ / "elsewhere", expected);
    auto refused = instance_folder();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("is not a folder of this user"), std::string::npos) << refused.error();
}

// A folder whose path leaves a socket's name no room in a socket address is
// passed over for one under /tmp: a name that fits to the byte stays in the
// temporary folder, one byte more goes, and a 120-byte temporary folder no
// longer keeps the guard from its restore socket.
TEST_F(InstanceFolder, AFolderTooLongForTheSocketsGivesWayToOneUnderTmp) {
    const std::string own = "movrix-" + std::to_string(::getuid());
    const fs::path under_tmp = fs::path("/tmp") / own;
    // Made by this test, the folder under /tmp goes again at its end.
    struct RemovedIfMade {
        fs::path folder;
        bool was_there;
        ~RemovedIfMade() {
            if (!was_there) ::rmdir(folder.c_str());
        }
    };
    std::error_code missing;
    const RemovedIfMade made{under_tmp, fs::symlink_status(under_tmp, missing).type() != fs::file_type::not_found};
    ScopedEnv temp("TMPDIR", folder_.string());
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path under_temp = folder_ / own;
    const size_t address_room = sizeof(sockaddr_un::sun_path) - 1;  // the path and its NUL
    const size_t room = address_room - under_temp.native().size() - 1;

    struct Case {
        size_t name_length;
        fs::path expected;
    };
    for (const Case& c : {Case{room, under_temp}, Case{room + 1, under_tmp}}) {
        SCOPED_TRACE(c.name_length);
        auto folder = private_socket_folder(c.name_length);
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(*folder, c.expected);
        EXPECT_EQ(mode_of(c.expected), 0700u);
        // A socket named that long binds there.
        const fs::path socket_path = *folder / std::string(c.name_length, 's');
        ASSERT_LE(socket_path.native().size(), address_room);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
        ::close(fd);
        ::unlink(socket_path.c_str());
    }

    // The runtime folder, though the user's, is passed over alike.
    {
        ScopedEnv long_runtime("XDG_RUNTIME_DIR", folder_.string());
        auto folder = private_socket_folder(address_room - folder_.native().size());
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(*folder, under_tmp);
    }

    const fs::path long_temp = folder_ / std::string(120, 't');
    fs::create_directories(long_temp);
    ScopedEnv long_tmpdir("TMPDIR", long_temp.string());
    auto guard_folder = instance_folder();
    ASSERT_TRUE(guard_folder) << guard_folder.error();
    EXPECT_EQ(*guard_folder, under_tmp);
    EXPECT_FALSE(fs::exists(long_temp / own));
}

TEST(InstanceErrorText, SystemTextAndCodeInResultForm) {
    EXPECT_EQ(instance_error_text(EACCES), "Permission denied (0x8007000D)");
    EXPECT_EQ(instance_error_text(ENOENT), "No such file or directory (0x80070002)");
    EXPECT_EQ(instance_error_text(9999), "0x8007270F");
}

TEST(PeerCredentials, SameUserOnASocketPairNothingOnOtherFiles) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(peer_is_same_user(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    EXPECT_FALSE(peer_is_same_user(pipe_ends[0]));
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace shell
