#include "base/fd.h"

#include <unistd.h>

namespace qv {

void Fd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

} // namespace qv
