// Another process that shares this test's temp folder and holds something a
// context needs: a file lock, a system semaphore, a path. It may run as
// another user (nobody), as in a shared sticky /tmp.
#pragma once

#include <sys/types.h>

#include <QString>
#include <functional>
#include <string>

namespace CorvelTest {

constexpr uid_t nobodyUid = 65534;

// Empty when this process can run children as another uid (it is root);
// otherwise why not, for a skip message.
std::string OtherUidUnavailable();

// Lets every user create files in this process's temp folder, as in /tmp.
bool OpenTempFolderToAll();

// The files a context keeps in the temp folder, derived as the library does.
QString SocketPathOf(const QString& contextName);
QString SemaphoreKeyFileOf(const QString& contextName);

class Neighbour {
 public:
  static constexpr uid_t sameUser = static_cast<uid_t>(-1);

  // Forks a child that switches to uid (unless sameUser), runs setup and
  // reports its result, holds on until Release (or holdMs), then runs
  // cleanup and exits. Both run after fork in a threaded process: only plain
  // system calls.
  Neighbour(uid_t uid, std::function<bool()> setup, std::function<void()> cleanup = {},
            int holdMs = 60000);
  ~Neighbour();
  Neighbour(const Neighbour&) = delete;
  Neighbour& operator=(const Neighbour&) = delete;

  bool Ready() const { return ready; }
  pid_t Pid() const { return pid; }
  // Lets the child clean up and end; waits for it.
  void Release();

 private:
  pid_t pid = -1;
  int releaseFd = -1;
  bool ready = false;
};

// Setups for a Neighbour. Paths are taken as bytes before the fork.
// A regular file at path, mode 0666, with an exclusive flock held on it.
std::function<bool()> HoldFileLock(const QString& path);
// Qt's key file for the semaphore and a System V semaphore of that key at 0
// with the given permissions: every acquire of it waits.
std::function<bool()> HoldSemaphoreAtZero(const QString& keyFile, int permissions);
// The same semaphore given its unit and then taken, as a member inside its
// start holds it; the kernel gives the unit back when the neighbour ends.
std::function<bool()> HoldSemaphoreTaken(const QString& keyFile);
// Removes the semaphore of HoldSemaphoreAtZero's key file, and the file.
std::function<void()> RemoveSemaphore(const QString& keyFile);
// A plain file, a folder, or a listening socket at path.
enum class Squat { File, Folder, ListeningSocket };
std::function<bool()> SquatPath(const QString& path, Squat how);
// A socket bound to an abstract name: name is what follows the leading zero.
std::function<bool()> BindAbstractName(const QByteArray& name);
// Removes a squatted path, whatever it is.
std::function<void()> RemovePath(const QString& path);

}  // namespace CorvelTest
