// Rollback snapshots: before every chat request the project's files are copied into
// a folder under `.kest/snapshots`, so that the user can undo what the agent
// changed. A snapshot leaves out heavy folders, large and binary files and whatever
// looks like a secret (rules.h), and records what it left out, so that a restore
// puts the copied files back, deletes files that appeared since and that the
// snapshot would have copied, and leaves every excluded file alone. Older rollback
// points made as commits of the project's Git repository are listed and restored
// too.
//
// Only regular files are copied: links, FIFOs, sockets and devices are listed as
// left out, never opened, and never deleted by a restore. A folder the snapshot
// cannot read is listed as left out with a "/" after its path, and a restore does
// not take what it holds for new. The project tree is
// walked without following links, a symlinked `.kest` or `.kest/snapshots` is
// refused, and a restore reaches every folder, target and stored copy from the
// root by descriptor without following links, so neither a link in the project nor
// one shipped inside a cloned `.kest` can make it read or write outside. What
// appeared since in the place of a copied file (a folder, a link, a FIFO) is
// replaced as the file is put back, a folder with all it holds, and a file in the
// place of a folder on its way is removed; but a restore never removes what
// snapshots never take: when a folder in such a place holds, at any depth, a
// secret, a large or binary file, a link, a FIFO or a folder they never enter, or
// the thing in a folder's place is one, the restore changes nothing and names it.
//
// Only snapshots kest could have taken here count: a folder named by an id, the
// user's own and private (0700) with its files folder, whose manifest dates it at
// its id's time and not after now. A snapshots folder a cloned project ships (git
// checks its folders out for everyone to read) is neither listed nor restored.
//
// Everything runs on the caller's thread and takes no lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kest::snapshot {

// Budget of a snapshot: more files (that pass the name rules) or more bytes than
// this and none is taken.
inline constexpr std::size_t kMaxFiles = 1200;
inline constexpr std::int64_t kMaxBytes = 48 << 20;

// One listed rollback point.
struct Snapshot {
  std::string Hash;       // the full local ID, or a commit's 40-digit hash
  std::string ShortHash;  // ShortID of it
  kest::Time Timestamp;
  std::string Message;  // the manifest's message, or the commit message's first line
};

// What CreateSnapshot did: the short ID of the new snapshot, or a note that none
// was taken.
struct Created {
  std::string ShortID;
  std::string Note;
};

// Takes a snapshot of projectDir. Errors: "creating kest directory: …",
// "creating snapshots directory: …", "creating snapshot directory: …",
// "creating snapshot: …", "writing snapshot manifest: …". A project over the
// budget is no error: the note says so.
Result<Created> CreateSnapshot(const std::string& projectDir);

// At most n snapshots: the local ones, newest first, then Git snapshots in log
// order up to n in all. A local folder that is not one kest could have taken here,
// or whose manifest cannot be read or names an id other than the folder's, is
// passed over.
Result<std::vector<Snapshot>> ListSnapshots(const std::string& projectDir, std::size_t n);

// Restores the local snapshot whose ID begins with id, else the Git snapshot it
// names (a full hash or a prefix of one in the log from HEAD).
//
// Only folders that kest could have taken here are matched. A local restore
// changes nothing unless its manifest names its own folder as its id and dates it
// at that id's time and not after now, every path of its files list lies inside
// the root and is one that a snapshot would copy (none in a skipped folder such as
// `.git`, none the name rules leave out), every stored copy is a regular file
// reached through no link, putting the copies back would remove nothing that
// snapshots never take, and every folder a snapshot enters could be looked through
// for new files ("restore incomplete: …" when one could not); the error names the
// first path that fails. Only then are new files removed and the copies written
// back.
Status RestoreSnapshot(const std::string& projectDir, const std::string& id);

}  // namespace kest::snapshot
