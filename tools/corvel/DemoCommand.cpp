/*
 * Runs a scripted chat between three child processes, a, b and c, and checks after each step that
 * their events and logs show what should have happened. RunDemo builds a Demo, whose Run starts
 * and steers the members through Steps, a chain of && that ends at the first failure. The steps
 * wait in Await, which keeps the event loop turning while it polls a condition, and watches for
 * interrupts, lost members and the time-out. Show and Failed return true and false so that they
 * fit into those chains.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>
#include <vector>

#include "Commands.h"
#include "DemoMember.h"
#include "Json.h"
#include "Output.h"

namespace CorvelTool {

namespace {

const QByteArray hostingLine = "The server has been initialized on ";
constexpr int defaultStepTimeoutMs = 15000;
constexpr int reaskMs = 100;

QString UniqueContext() {
  return QStringLiteral("corvel-demo-%1-%2")
      .arg(::getpid())
      .arg(QRandomGenerator::global()->generate() & 0xffffff, 6, 16, QChar('0'));
}

bool HasSocket(const QString& folder) {
  // QDir::System is needed for the listing to include sockets; lstat looks at the entry itself and
  // does not follow a symbolic link.
  for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::AllEntries | QDir::System |
                                                           QDir::Hidden | QDir::NoDotAndDotDot)) {
    struct stat st;
    if (::lstat(QFile::encodeName(entry.filePath()).constData(), &st) == 0 && S_ISSOCK(st.st_mode))
      return true;
  }
  return false;
}

QString NameList(const QList<DemoMember*>& members) {
  QStringList names;
  for (const DemoMember* m : members) names << m->name;
  if (names.size() < 2) return names.join(QString());
  const QString last = names.takeLast();
  return names.join(", ") + " and " + last;
}

// The members run with a private TMPDIR, so that their sockets and semaphore
// keys live in a folder that the demo inspects and then removes.
class Demo {
 public:
  Demo(const Options& options, Interrupts& interrupts)
      : interrupts(interrupts),
        output(options.json, options.command),
        stepTimeout(options.timeoutMs >= 0 ? options.timeoutMs : defaultStepTimeoutMs),
        context(UniqueContext()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", folder.path());
    std::function<void(const QByteArray&)> showLog;
    if (options.verbose) showLog = [](const QByteArray& line) { PrintError(line); };
    a = std::make_unique<DemoMember>("a", env, showLog);
    b = std::make_unique<DemoMember>("b", env, showLog);
    c = std::make_unique<DemoMember>("c", env, showLog);
    wake.start(10);  // bounds every pass of the waits below
    clock.start();
  }

  int Run() {
    if (!output.format.json) {
      output.Line("corvel demo: members a, b and c, each a `corvel chat` process, in context " +
                  context.toUtf8());
    }
    const bool ok = folder.isValid() && Steps();
    for (DemoMember* m : {a.get(), b.get(), c.get()}) m->Kill();
    Finish(ok);
    // An interrupt decides the exit status, even if the steps had passed by then.
    if (interrupts.Happened()) return interrupts.ExitStatus();
    return ok ? ExitOk : ExitFailed;
  }

 private:
  bool Steps() {
    // Order matters: a must be hosting for LoseHost to test an election, and a say to everyone
    // also reaches its sender, hence three results with three members and two after a has left.
    return Join() && Talk(*a, "b", "hello b", {b.get()}, 1) &&
           Talk(*c, "", "hello everyone", {a.get(), b.get(), c.get()}, 3) && LoseHost() &&
           Talk(*b, "c", "still here?", {c.get()}, 1) &&
           Talk(*c, "", "just the two of us", {b.get(), c.get()}, 2) && OneHost() && Leave();
  }

  bool Join() {
    if (!a->Start(context)) return Failed("a could not be started");
    // b and c start only after this holds; started together, any of the three might become the
    // host.
    if (!Check("a joined; it found no server, so it hosts the context",
               [this] { return a->Has("joined", "who", "a") && a->LogCount(hostingLine) == 1; })) {
      return false;
    }
    if (!b->Start(context) || !c->Start(context)) return Failed("b or c could not be started");
    return Check("b and c joined; a, b and c each list all three", [this] {
      for (DemoMember* m : {a.get(), b.get(), c.get()}) {
        for (const char* n : {"a", "b", "c"}) {
          if (!m->Has("joined", "who", n)) return false;
        }
      }
      // No hosting line from b or c shows that they joined a's server instead of opening their
      // own.
      return b->LogCount(hostingLine) + c->LogCount(hostingLine) == 0;
    });
  }

  // sender says text to one member (or, with to empty, to every member).
  bool Talk(DemoMember& sender, const QString& to, const QByteArray& text,
            const QList<DemoMember*>& receivers, int results) {
    // Counted before sending, so that index saidBefore is this text's own said event: with one
    // earlier event it is at index 1.
    const int saidBefore = sender.Events("said").size();
    sender.Send(to.isEmpty() ? "say " + text : "to " + to.toUtf8() + ' ' + text);
    const QString shown =
        QStringLiteral("%1 -> %2 \"%3\": %4 received it, %1 got %5")
            .arg(sender.name, to.isEmpty() ? "everyone" : to, QString::fromUtf8(text),
                 NameList(receivers),
                 results == 1 ? "result Ok" : QString::number(results) + " results, all Ok");
    return Check(shown, [&, text] {
      const QList<QJsonObject> said = sender.Events("said");
      if (said.size() <= saidBefore) return false;
      const QString id = said.at(saidBefore)["id"].toVariant().toString();
      const QList<QJsonObject> got = sender.Events("result", "id", id);
      for (const QJsonObject& r : got) {
        // Another code does not end the step at once: the condition stays false and the step runs
        // into its time-out.
        if (r["code"].toString() != "Ok") return false;
      }
      for (DemoMember* r : receivers) {
        bool found = false;
        for (const QJsonObject& m : r->Events("message", "text", QString::fromUtf8(text))) {
          found = found || m["from"].toString() == sender.name;
        }
        if (!found) return false;
      }
      // Holding out for the exact number keeps the first Ok from ending a step that needs three.
      return got.size() == results;
    });
  }

  // The survivors lose their connection, elect a new host among themselves,
  // and its first member list no longer names a.
  bool LoseHost() {
    a->Quit();
    // The election is awaited without being shown, because Winner can be asked only once a hosting
    // line exists; && keeps that order.
    return Check("a, the host, quit", [this] { return a->ExitedCleanly(); }) &&
           Check("b and c lost their connection to the host",
                 [this] {
                   return b->LogCount(Disconnected(*b)) > 0 && c->LogCount(Disconnected(*c)) > 0;
                 }) &&
           Await("an election",
                 [this] { return b->LogCount(hostingLine) + c->LogCount(hostingLine) >= 1; }) &&
           Show(Winner() + " won the election and hosts the context now") &&
           Check("b and c saw a quit",
                 [this] { return b->Has("quit", "who", "a") && c->Has("quit", "who", "a"); }) &&
           ListOnly({b.get(), c.get()});
  }

  // Asks every member for its list until it names exactly them: a list may
  // still change after the quit was seen (a loser of the election joins the
  // new host a retry later), so a wrong answer is asked again.
  bool ListOnly(const QList<DemoMember*>& members) {
    QStringList names;
    for (DemoMember* m : members) names << m->name;
    // asked[i] is the number of lists member i had shown when last asked; only a list beyond it is
    // an answer, so an old one cannot pass.
    std::vector<int> asked(members.size(), 0);
    std::vector<QElapsedTimer> sinceAsked(members.size());
    const auto ask = [&](int i) {
      asked[i] = members.at(i)->Events("members").size();
      sinceAsked[i].start();
      members.at(i)->Send("members");
    };
    for (int i = 0; i < members.size(); ++i) ask(i);
    return Check(NameList(members) + " list exactly " + names.join(", "), [&] {
      bool all = true;
      for (int i = 0; i < members.size(); ++i) {
        const QList<QJsonObject> lists = members.at(i)->Events("members");
        const bool answered = lists.size() > asked[i];
        // The order of the names counts too; last is reached only when a list exists.
        const bool right = answered && lists.last()["members"].toVariant().toStringList() == names;
        // A wrong answer is asked again after 100 ms at the earliest, not on every pass, and a
        // question still unanswered is not repeated.
        if (answered && !right && sinceAsked[i].elapsed() >= reaskMs) ask(i);
        all = all && right;
      }
      return all;
    });
  }

  static QByteArray Disconnected(const DemoMember& m) {
    return "Client " + m.name.toUtf8() + " has been disconnected from server";
  }

  // Meaningful after LoseHost has seen a hosting line: without one from b it names c.
  QString Winner() const { return b->LogCount(hostingLine) ? b->name : c->name; }

  bool OneHost() {
    // LoseHost accepts one or more servers; this check comes after more talk, so a second server
    // that opened late is caught as well.
    if (b->LogCount(hostingLine) + c->LogCount(hostingLine) != 1)
      return Failed("both b and c hosted a server");
    return true;
  }

  bool Leave() {
    b->Quit();
    c->Quit();
    return Check("b and c quit; no member process and no socket file is left",
                 [this] { return b->ExitedCleanly() && c->ExitedCleanly(); }) &&
           (!HasSocket(folder.path()) || Failed("a socket file was left behind"));
  }

  // Waits, up to the step time-out, until happened() holds; then shows the step.
  bool Check(const QString& shown, const std::function<bool()>& happened) {
    return Await(shown, happened) && Show(shown);
  }

  // happened is tested before all else, so a step that already holds passes even with a time-out
  // of 0.
  bool Await(const QString& shown, const std::function<bool()>& happened) {
    QElapsedTimer waited;
    waited.start();
    while (!happened()) {
      if (interrupts.Happened()) return Failed("interrupted");
      if (const DemoMember* gone = UnexpectedlyGone()) {
        return Failed(gone->name + " ended unexpectedly, before: " + shown);
      }
      if (waited.elapsed() > stepTimeout) {
        return Failed("not seen within " + QString::number(stepTimeout) + " ms: " + shown);
      }
      // Blocks until an event arrives; without the wake timer a silent member would keep the
      // checks above from running again.
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
  }

  const DemoMember* UnexpectedlyGone() const {
    for (const DemoMember* m : {a.get(), b.get(), c.get()}) {
      if (m->ShouldRun() && !m->Running()) return m;
    }
    return nullptr;
  }

  bool Show(const QString& text) {
    const qint64 ms = clock.elapsed();
    if (output.format.json) {
      output.Line(JsonLine("step").Int("ms", ms).Str("text", text).Text());
    } else {
      output.Line(QString::asprintf("%7.2f s  ", ms / 1000.0).toUtf8() + text.toUtf8());
    }
    return true;
  }

  bool Failed(const QString& why) {
    output.Fail(QString::asprintf("failed after %.2f s: ", clock.elapsed() / 1000.0) + why);
    return false;
  }

  // A failed run gets no closing line in plain text, while JSON output gets one either way.
  void Finish(bool ok) {
    const qint64 ms = clock.elapsed();
    if (output.format.json) {
      output.Line(JsonLine("demo").Bool("ok", ok).Int("ms", ms).Text());
    } else if (ok) {
      output.Line(
          QString::asprintf("demo passed: every step above was checked (%.1f s)", ms / 1000.0)
              .toUtf8());
    }
  }

  Interrupts& interrupts;
  const Output output;
  // The time-out applies to each wait, not to the whole demo; 0 is kept and only a negative value
  // selects the default.
  const int stepTimeout;
  const QString context;
  QTemporaryDir folder;
  // Declared after folder and so destroyed before it: the members go first, then their folder is
  // removed.
  std::unique_ptr<DemoMember> a, b, c;
  QTimer wake;
  QElapsedTimer clock;
};

}  // namespace

int RunDemo(const Options& options, Interrupts& interrupts) {
  return Demo(options, interrupts).Run();
}

}  // namespace CorvelTool
