#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace kavio::media {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& file)
{
    std::error_code ec;
    if (fs::is_directory(file, ec))
        throw std::runtime_error(file.string() + ": is a folder, not a file");
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f)
        throw std::runtime_error(file.string() + ": cannot open: " + std::strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    bool failed = std::ferror(f);
    std::fclose(f);
    if (failed)
        throw std::runtime_error(file.string() + ": read error");
    return bytes;
}

void write_file_replacing(const fs::path& file, std::span<const uint8_t> bytes)
{
    fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    std::string tmpl = (dir / std::string(".").append(file.filename().string()).append(".XXXXXX")).string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0)
        throw std::runtime_error(file.string() + ": cannot create: " + std::strerror(errno));
    fchmod(fd, 0644);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmpl.c_str());
            throw std::runtime_error(file.string() + ": write error: " + std::strerror(err));
        }
        done += static_cast<size_t>(w);
    }
    if (::close(fd) != 0 || std::rename(tmpl.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        throw std::runtime_error(file.string() + ": cannot write: " + std::strerror(err));
    }
}

}  // namespace kavio::media
