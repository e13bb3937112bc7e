#include "ClientWorker.h"

// Placeholder bodies until the client worker is built.
namespace Kestro {
namespace Corvel {

using Worker = Context::Impl::ClientWorker;

Worker::ClientWorker(Context::Impl* impl) : impl(impl), socket(this) {}
Worker::~ClientWorker() = default;
void Worker::Connect() {}
void Worker::Register() {}
bool Worker::ReadFirstStatus() { return false; }
void Worker::UpdateMembers(const QVector<QByteArray>&) {}
void Worker::OnReadyRead() {}
void Worker::SendPending() {}
MessageId Worker::Enqueue(const QString&, const QByteArray&) { return 0; }
int Worker::QueueSize() { return 0; }
bool Worker::HasMember(const QByteArray&) const { return false; }
QVector<QByteArray> Worker::MembersCopy() const { return {}; }
void Worker::IncNumOfSentMessagesWithoutResults() {}
void Worker::DecNumOfSentMessagesWithoutResults() {}

}  // namespace Corvel
}  // namespace Kestro
