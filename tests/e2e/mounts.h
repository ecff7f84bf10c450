// The file systems the tests mount as root, each owned by a fixture that unmounts it on
// every way out: an exFAT stick through FUSE, a bindfs view, sshfs to an sshd of the test's
// own, a bind mount. Also shell commands run quietly and reads past the kernel's cache.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program_runner.h"

// Runs a shell command, quietly; returns whether it succeeded.
inline bool run_command(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The first line a shell command prints, or empty.
inline std::string command_output(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char line[512];
        if (std::fgets(line, sizeof line, pipe) != nullptr)
            output = line;
        (void)pclose(pipe);
    }
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// Why FUSE mounts cannot be made here, or empty when they can.
inline std::string fuse_unavailable(const char* program)
{
    if (geteuid() != 0)
        return "mounting needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "there is no /dev/fuse";
    if (!run_command(std::string("command -v ") + program))
        return std::string(program) + " is not installed";
    return "";
}

// Reads a file past the kernel's cache: a file system that folds case keeps each spelling's
// pages apart, so what one name wrote can hide behind another name's old pages.
inline std::string read_uncached(const std::string& path)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return "<absent>";
    (void)fsync(descriptor);
    (void)posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    std::string content;
    char buffer[1 << 16];
    for (ssize_t count; (count = read(descriptor, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<std::size_t>(count));
    close(descriptor);
    return content;
}

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A USB stick as users bring it: an exFAT image on a loop device, mounted through FUSE by
// exfat-fuse. OLD.TXT and old.txt are one file there, with two inode numbers.
struct exfat_stick {
    run_directory directory;
    std::string mount_point = directory / "stick";
    std::string loop_device;
    std::string skip_reason; // why it could not be mounted, or empty

    exfat_stick()
    {
        skip_reason = fuse_unavailable("mount.exfat-fuse");
        if (skip_reason.empty() && !run_command("command -v mkfs.exfat"))
            skip_reason = "mkfs.exfat (exfatprogs) is not installed";
        if (skip_reason.empty() && access("/dev/loop-control", R_OK | W_OK) != 0)
            skip_reason = "there are no loop devices";
        if (!skip_reason.empty())
            return;
        std::string image = directory / "stick.img";
        std::filesystem::create_directory(mount_point);
        if (!run_command("truncate -s 64M " + image + " && mkfs.exfat " + image)) {
            skip_reason = "mkfs.exfat failed";
            return;
        }
        loop_device = command_output("losetup -f --show " + image);
        if (loop_device.empty()) {
            skip_reason = "no loop device could be set up";
            return;
        }
        if (!run_command("mount.exfat-fuse " + loop_device + " " + mount_point))
            skip_reason = "mount.exfat-fuse failed";
    }
    ~exfat_stick()
    {
        if (!loop_device.empty()) {
            (void)run_command("umount " + mount_point);
            (void)run_command("losetup -d " + loop_device);
        }
    }
    std::string operator/(const std::string& name) const { return mount_point + "/" + name; }
};

// A second path to a directory: a bindfs view of real, as a FUSE file system shows it.
struct fuse_view {
    run_directory directory;
    std::string real = directory / "real";
    std::string view = directory / "view";
    std::string skip_reason;
    bool mounted = false;

    fuse_view()
    {
        skip_reason = fuse_unavailable("bindfs");
        if (!skip_reason.empty())
            return;
        std::filesystem::create_directory(real);
        std::filesystem::create_directory(view);
        mounted = run_command("bindfs " + real + " " + view);
        if (!mounted)
            skip_reason = "bindfs failed";
    }
    ~fuse_view()
    {
        if (mounted)
            (void)run_command("umount " + view);
    }
};

// A second path to a directory through sshfs to this machine: an sshd of the test's own
// on a free port of 127.0.0.1, with keys made for it, and sshfs's caches as users get
// them (listings and attributes kept for 20 seconds).
struct sshfs_view {
    run_directory directory;
    std::string real = directory / "real";
    std::string view = directory / "ss";
    std::string skip_reason;
    bool mounted = false;
    std::string daemon_pid_file = directory / "sshd.pid";

    sshfs_view()
    {
        skip_reason = fuse_unavailable("sshfs");
        if (skip_reason.empty() && access("/usr/sbin/sshd", X_OK) != 0)
            skip_reason = "sshd (openssh-server) is not installed";
        if (!skip_reason.empty())
            return;
        std::filesystem::create_directory(real);
        std::filesystem::create_directory(view);
        int port = free_port();
        std::string keys = "ssh-keygen -q -t ed25519 -N '' -f " + directory / "host_key" +
                           " && ssh-keygen -q -t ed25519 -N '' -f " + directory / "client_key" +
                           " && cp " + directory / "client_key.pub " + directory / "authorized";
        std::string daemon = "mkdir -p /run/sshd && /usr/sbin/sshd -f /dev/null -p " +
                             std::to_string(port) +
                             " -o ListenAddress=127.0.0.1 -o HostKey=" + directory / "host_key" +
                             " -o AuthorizedKeysFile=" + directory / "authorized" +
                             " -o PermitRootLogin=prohibit-password -o StrictModes=no" +
                             " -o 'Subsystem sftp internal-sftp' -o PidFile=" + daemon_pid_file;
        if (port <= 0 || !run_command(keys) || !run_command(daemon)) {
            skip_reason = "no sshd could be started on 127.0.0.1";
            return;
        }
        std::string mount = "sshfs -p " + std::to_string(port) + " -o IdentityFile=" +
                            directory / "client_key" +
                            ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes"
                            " root@127.0.0.1:" +
                            real + " " + view;
        // The daemon takes a moment before it answers.
        for (int attempt = 0; attempt < 20 && !mounted; ++attempt) {
            mounted = run_command(mount);
            if (!mounted)
                usleep(100 * 1000);
        }
        if (!mounted)
            skip_reason = "sshfs could not mount through the test's sshd";
    }
    ~sshfs_view()
    {
        if (mounted)
            (void)run_command("umount " + view);
        (void)run_command("test -f " + daemon_pid_file + " && kill $(cat " + daemon_pid_file +
                          ")");
    }

    // A TCP port of 127.0.0.1 that nothing listens on now, or 0.
    static int free_port()
    {
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = 0;
        if (probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        if (probe >= 0)
            close(probe);
        return port;
    }
};

// A second path to a directory of a mount: a bind mount of source, unmounted on every way
// out (before its directory goes), so that a failed check never leaves it behind.
struct bind_mount {
    run_directory directory;
    std::string path = directory / "bind";
    bool mounted = false;

    explicit bind_mount(const std::string& source)
    {
        std::filesystem::create_directory(path);
        mounted = run_command("mount --bind " + source + " " + path);
    }
    ~bind_mount()
    {
        if (mounted)
            (void)run_command("umount " + path);
    }
    bind_mount(const bind_mount&) = delete;
    bind_mount& operator=(const bind_mount&) = delete;
};
