#include "ServerWorker.h"

// Placeholder bodies until the server worker is built.
namespace Kestro {
namespace Corvel {

using Worker = Context::Impl::ServerWorker;

Worker::ServerWorker(Context::Impl* impl) : impl(impl) {}
Worker::~ServerWorker() = default;
void Worker::Start() {}
void Worker::OnNewConnection(QLocalSocket*) {}
void Worker::ReadClients() {}
void Worker::Route(const QByteArray&, const QByteArray&, const QByteArray&, MessageId) {}
void Worker::SendResult(QLocalSocket*, MessageId, const QByteArray&) {}
void Worker::RemoveDisconnectedClients() {}
void Worker::SendStatus() {}

}  // namespace Corvel
}  // namespace Kestro
