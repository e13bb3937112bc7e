// A live server hosted by a member process, two well-behaved members in this
// process, and raw connections that misbehave on the wire.
#pragma once

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <memory>

#include "Corvel.h"
#include "RobustSupport.h"

namespace CorvelTest {

class BadPeer : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Milliseconds from now until a message from a reaches b; -1 after timeoutMs.
  qint64 CanaryLatencyMs(int timeoutMs);
  // A raw connection to the server, optionally registered under name.
  std::unique_ptr<QLocalSocket> Connect();
  void Register(QLocalSocket& socket, const QByteArray& name);
  void Write(QLocalSocket& socket, const QByteArray& bytes);

  QString context;
  std::unique_ptr<MemberProcess> host;
  CanaryPair canary;
  std::unique_ptr<Kestro::Corvel::Context>& a{canary.a};
  std::unique_ptr<Kestro::Corvel::Context>& b{canary.b};
};

// Bytes that never contain the first byte of the packet magic.
QByteArray Garbage(int size);

}  // namespace CorvelTest
