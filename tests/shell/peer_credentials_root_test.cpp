// Only the same user may wake the running instance: a request from another
// user's process is refused even when it can reach the socket.
#include "shell/single_instance.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace shell {
namespace {

// Serves as both user and group number.
constexpr uid_t kOtherUser = 65534;

TEST(PeerCredentialsRoot, AnotherUsersConnectionIsRecognised) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to act as another user";
    const test_folder::TempFolder scratch("peer-credentials");
    const std::filesystem::path& folder = scratch.path();
    ::chmod(folder.c_str(), 0777);  // reachable by the other user on purpose
    std::string path = (folder / "socket").string();

    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::chmod(path.c_str(), 0666);
    // Listening starts before the fork, so the child's connect can succeed even before accept is
    // called.
    ASSERT_EQ(::listen(listener, 4), 0);

    // The second round, with the user unchanged, shows that the check doesn't simply refuse
    // everyone.
    for (bool other_user : {true, false}) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first: after setuid the process no longer has the right to change it.
            // Each exit code, 2 to 4, names the step that failed, and _exit keeps the child from
            // running the parent's test clean-up.
            if (other_user && (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)) ::_exit(2);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
            char request = 'r';
            ::_exit(::send(fd, &request, 1, MSG_NOSIGNAL) == 1 ? 0 : 4);
        }
        int client = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(client, 0);
        EXPECT_EQ(peer_is_same_user(client), !other_user);
        char request = 0;
        // The byte arrives in both rounds, so the other user did reach the socket and only the
        // credentials tell the two apart.
        EXPECT_EQ(::recv(client, &request, 1, 0), 1);
        ::close(client);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ::close(listener);
}

}  // namespace
}  // namespace shell
