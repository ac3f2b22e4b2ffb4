/*
 * Appends one stamped line per call to pimu.log in the data folder; a failure returns quietly, as
 * the caller gets no result.
 */
#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data_dir.hpp"
#include "sys.hpp"

namespace pimu {

void append_log(std::string_view message) {
    std::string line = log_stamp(local_time_now());
    line += ' ';
    line += message;
    line += '\n';

    auto dir = data_dir();
    if (!ensure_private_dir(dir))
        return;
    auto path = dir / "pimu.log";
    struct stat st{};
    // The size is tested before the write, so the last line may pass the limit. The rename
    // replaces an earlier pimu.log.1.
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) > log_rotate_bytes)
        ::rename(path.c_str(), (dir / "pimu.log.1").c_str());

    sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return;
    // One write per line: O_APPEND keeps concurrent lines whole and in write order.
    (void)sys::write_all(fd.get(), line);
}

}  // namespace pimu
