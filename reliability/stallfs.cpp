// A filesystem whose statfs answers only when told, to stand for a storage
// pool on a dead server.
//
//   stallfs MOUNTPOINT HOLD_FILE
//
// Mounts an empty directory at MOUNTPOINT. While HOLD_FILE exists, every
// statfs is kept unanswered; once it is removed, the kept ones are answered
// and later ones are answered at once, until HOLD_FILE appears again. Prints
// "ready" on standard output once mounted. On SIGTERM or SIGINT it answers
// what it kept, unmounts and exits; if it is killed outright, the kernel
// fails the kept requests instead when the device closes.
//
// The requests are kept without a thread each (the low-level interface lets
// a reply come later, from any thread), so any number of callers can hang.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr auto kHoldPollInterval = std::chrono::milliseconds(20);

const char* hold_file = nullptr;
std::mutex kept_mutex;
std::vector<fuse_req_t> kept;
std::atomic<bool> stopping{false};

bool holding() {
  return !stopping.load() && ::access(hold_file, F_OK) == 0;
}

void answer_statfs(fuse_req_t request) {
  struct statvfs status;
  std::memset(&status, 0, sizeof status);
  status.f_bsize = 4096;
  status.f_frsize = 4096;
  status.f_blocks = 1024;
  status.f_bfree = 1024;
  status.f_bavail = 1024;
  status.f_files = 16;
  status.f_ffree = 15;
  status.f_namemax = 255;
  fuse_reply_statfs(request, &status);
}

void answer_kept() {
  std::vector<fuse_req_t> released;
  {
    std::lock_guard lock(kept_mutex);
    released.swap(kept);
  }
  for (fuse_req_t request : released) answer_statfs(request);
}

void on_statfs(fuse_req_t request, fuse_ino_t) {
  {
    std::lock_guard lock(kept_mutex);
    if (holding()) {
      kept.push_back(request);
      return;
    }
  }
  answer_statfs(request);
}

void on_getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  if (inode != FUSE_ROOT_ID) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  struct stat root;
  std::memset(&root, 0, sizeof root);
  root.st_ino = FUSE_ROOT_ID;
  root.st_mode = S_IFDIR | 0755;
  root.st_nlink = 2;
  fuse_reply_attr(request, &root, 1.0);
}

void on_lookup(fuse_req_t request, fuse_ino_t, const char*) {
  fuse_reply_err(request, ENOENT);
}

void on_readdir(fuse_req_t request, fuse_ino_t, size_t, off_t, fuse_file_info*) {
  fuse_reply_buf(request, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: stallfs MOUNTPOINT HOLD_FILE\n");
    return 2;
  }
  const char* mountpoint = argv[1];
  hold_file = argv[2];

  fuse_lowlevel_ops operations;
  std::memset(&operations, 0, sizeof operations);
  operations.statfs = on_statfs;
  operations.getattr = on_getattr;
  operations.lookup = on_lookup;
  operations.readdir = on_readdir;

  char program[] = "stallfs";
  char option_flag[] = "-o";
  char options[] = "fsname=stallfs,subtype=stallfs,default_permissions,allow_other";
  char* fuse_argv[] = {program, option_flag, options, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, nullptr);
  if (session == nullptr) return 1;
  if (fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, mountpoint) != 0) {
    fuse_session_destroy(session);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  // Kept requests are answered as soon as the hold file goes.
  std::thread watcher([] {
    while (!stopping.load()) {
      std::this_thread::sleep_for(kHoldPollInterval);
      if (!holding()) answer_kept();
    }
  });
  int status = fuse_session_loop(session);
  stopping = true;
  answer_kept();
  watcher.join();
  fuse_session_unmount(session);
  fuse_remove_signal_handlers(session);
  fuse_session_destroy(session);
  return status == 0 ? 0 : 1;
}
