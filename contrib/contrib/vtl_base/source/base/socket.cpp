/*
 * Construction sets the initialized flag; the destructor is the default one.
 */
#include "vtl/socket.h"

namespace vtl {

SocketsResources::SocketsResources() : m_initialized(true) {}
SocketsResources::~SocketsResources() = default;

}  // namespace vtl
