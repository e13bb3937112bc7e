// corvel-bench as users and scripts run it: what it refuses, what it says
// about itself, and the keys of its JSON rows.
#include <CorvelVersion.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

namespace {

// exitCode stays -1 unless the process ended by itself in time, so a hang, a crash or a failed
// start can't pass for status 0 or 2.
struct BenchRun {
  int exitCode = -1;
  QByteArray out, err;
};

BenchRun RunBench(const QStringList& args, int timeoutMs = 120000) {
  QProcess process;
  process.start(QStringLiteral(CORVEL_BENCH_BINARY), args);
  BenchRun run;
  // False also when the binary could not be started, not just on a timeout. Either way the caller
  // gets -1 and empty output.
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    // The second wait lets the killed child end before the QProcess is destroyed.
    process.waitForFinished();
    return run;
  }
  // QProcess gives a meaningful exit code only after a normal exit; a crash is mapped to -1 here.
  run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = process.readAllStandardOutput();
  run.err = process.readAllStandardError();
  return run;
}

TEST(BenchCommandLine, RefusesBadOptionsWithStatusTwoAndOneLine) {
  // "3x" shows that a number with a tail is refused rather than cut to 3, and "corvel,nosuch" that
  // a known name in front doesn't save the list.
  struct Case {
    QStringList args;
    const char* saying;
  } cases[] = {
      {{"--reps", "abc"}, "--reps needs a whole number above 0, not \"abc\""},
      {{"--reps", "0"}, "--reps needs a whole number above 0"},
      {{"--reps", "3x"}, "--reps needs a whole number above 0"},
      {{"--reps"}, "--reps needs a value"},
      {{"--systems", "nosuch"}, "unknown system \"nosuch\""},
      {{"--systems", "corvel,nosuch"}, "unknown system \"nosuch\""},
      {{"--patterns", "pingpong"}, "unknown pattern \"pingpong\""},
      {{"--payloads", "17"}, "unknown payload \"17\""},
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
      {{"--idle-members", "0"}, "--idle-members needs a whole number above 0"},
      {{"--idle-members"}, "--idle-members needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    BenchRun run = RunBench(c.args, 20000);
    EXPECT_EQ(run.exitCode, 2);
    // Errors go to stderr alone, so a script that reads stdout gets nothing it could take for
    // results.
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.startsWith("corvel-bench: ")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(c.saying)) << run.err.toStdString();
    EXPECT_EQ(run.err.count('\n'), 1) << run.err.toStdString();
  }
}

TEST(BenchCommandLine, VersionNamesTheLibraryAndQt) {
  BenchRun run = RunBench({"--version"}, 20000);
  EXPECT_EQ(run.exitCode, 0);
  // The literals are joined at compile time, so this holds only if the test and the bench are
  // built with the same Corvel and Qt headers.
  EXPECT_EQ(run.out,
            QByteArray("corvel-bench " CORVEL_VERSION_STRING " (Qt " QT_VERSION_STR ")\n"));
  EXPECT_TRUE(run.err.isEmpty());
}

TEST(BenchCommandLine, HelpNamesEverySystem) {
  BenchRun run = RunBench({"--help"}, 20000);
  EXPECT_EQ(run.exitCode, 0);
  for (const char* name :
       {"corvel", "unix-relay-batched", "pair", "qt-relay", "dbus", "memcpy-crc"})
    EXPECT_TRUE(run.out.contains(name)) << name;
}

// A run that fails or prints no valid JSON gives an empty array, because each Qt JSON step turns a
// missing value into an empty one. Callers must therefore check that rows came at all, or their
// loops pass without checking anything.
QJsonArray JsonRows(const QStringList& args) {
  BenchRun run = RunBench(QStringList{"--json", "--reps", "2"} + args);
  EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
  return QJsonDocument::fromJson(run.out).object().value("rows").toArray();
}

// Every figure comes with its range over the repetitions around the median.
void ExpectSpread(const QJsonObject& row, const QString& key) {
  SCOPED_TRACE(key.toStdString());
  // ASSERT leaves just this function, so the caller goes on to its next key.
  ASSERT_TRUE(row.contains(key) && row.contains(key + "_min") && row.contains(key + "_max"));
  double median = row[key].toDouble();
  EXPECT_GT(median, 0);
  EXPECT_LE(row[key + "_min"].toDouble(), median);
  EXPECT_GE(row[key + "_max"].toDouble(), median);
}

TEST(BenchCommandLine, ThroughputRowsOfTheLimitsCarryAckedRatesAndSpreads) {
  QJsonArray rows = JsonRows({"--systems", "pair,unix-relay,unix-relay-batched", "--patterns",
                              "throughput", "--payloads", "16"});
  // Three systems, one pattern and one payload make 3 * 1 * 1 rows.
  ASSERT_EQ(rows.size(), 3);
  QStringList systems;
  for (const QJsonValue& value : rows) {
    QJsonObject row = value.toObject();
    systems << row["system"].toString();
    SCOPED_TRACE(row["system"].toString().toStdString());
    for (const char* key : {"msgs_per_s", "acked_msgs_per_s", "cpu_us_per_msg"})
      ExpectSpread(row, key);
  }
  // "pair" was asked for first but is expected last: rows come in the bench's own order, not that
  // of the option.
  EXPECT_EQ(systems, (QStringList{"unix-relay", "unix-relay-batched", "pair"}));
}

TEST(BenchCommandLine, RoundTripAndCopyFloorRowsCarryTheirFigures) {
  QJsonArray rows = JsonRows({"--systems", "pair,memcpy-crc", "--patterns", "roundtrip,throughput",
                              "--payloads", "1048576"});
  // Without these flags a run with no matching row would pass, since the checks sit inside the
  // conditions.
  bool sawRoundTrip = false, sawCopyFloor = false;
  for (const QJsonValue& value : rows) {
    QJsonObject row = value.toObject();
    if (row["system"] == "pair" && row["pattern"] == "roundtrip") {
      sawRoundTrip = true;
      for (const char* key : {"p50_us", "p99_us", "mb_per_s"}) ExpectSpread(row, key);
    }
    if (row["system"] == "memcpy-crc") {
      sawCopyFloor = true;
      // 1 << 20 is the 1048576 asked for above.
      EXPECT_EQ(row["payload_bytes"].toInt(), 1 << 20);
      for (const char* key : {"msgs_per_s", "mb_per_s", "cpu_us_per_msg"}) ExpectSpread(row, key);
    }
  }
  EXPECT_TRUE(sawRoundTrip);
  EXPECT_TRUE(sawCopyFloor);
}

// A loaded run times small round trips beside a bulk stream; idle members
// sit in the context of a round trip and are named in its row.
TEST(BenchCommandLine, LoadedAndIdleRoundTripRowsCarryTheirFigures) {
  QJsonArray rows = JsonRows({"--systems", "unix-relay", "--patterns", "roundtrip,loaded",
                              "--payloads", "16,1024", "--idle-members", "2"});
  QStringList patterns;
  for (const QJsonValue& value : rows) {
    QJsonObject row = value.toObject();
    const QString pattern = row["pattern"].toString();
    patterns << pattern + " " + QString::number(row["payload_bytes"].toInt());
    SCOPED_TRACE(pattern.toStdString());
    EXPECT_EQ(row["idle_members"].toInt(), 2);
    for (const char* key : {"p50_us", "p99_us"}) ExpectSpread(row, key);
  }
  // Two patterns and two payloads could make four rows, but three are expected: the loaded pattern
  // appears with 16 bytes and has no row for 1024.
  EXPECT_EQ(patterns, (QStringList{"roundtrip 16", "roundtrip 1024", "loaded 16"}));
}

}  // namespace
