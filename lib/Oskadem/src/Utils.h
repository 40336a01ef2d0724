#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <sys/types.h>
#include <vector>

// Small dealings with files, paths and processes. Stateless apart from the
// program's own directory, which is taken once at start-up, and the files
// already cleared of leftover temporaries.
class Utils {
public:
    static bool deleteFile(const std::string& path);
    static bool fileExists(const std::string& path);
    // True only for a directory (symbolic links followed).
    static bool pathExists(const std::string& path);
    // The size of a regular file (links followed); 0 for anything else, which
    // is judged without being opened, so a FIFO never holds the caller.
    static int64_t fileSize(const std::string& path);
    static std::vector<uint8_t> readFile(const std::string& path);
    // A small file the daemon keeps, read only when the name itself is a
    // regular file: a symbolic link is not followed, a FIFO or device node is
    // neither read nor waited on, and at most `limit` bytes are taken. False
    // with `error` saying why; errno is ENOENT when there is no such file.
    // The temporaries a crashed save of the file left beside it are swept
    // first (see removeStaleReplacements).
    static bool readSmallFile(const std::string& path, size_t limit, std::string& content,
                              std::string& error);

    static std::string getFilenameFromFilepath(const std::string& path);
    static std::string getPathFromFilepath(const std::string& path);
    static std::string getFileExtension(const std::string& path);

    // Glob match of the whole text: '*' any run, '?' one byte, nothing else special.
    static bool match(const std::string& text, const std::string& pattern);
    static std::string combinePath(const std::string& first, const std::string& second);

    // Appends the full paths of the non-hidden subdirectories of dir whose
    // names match the pattern (every one when the pattern is empty).
    static bool listDirectoriesInDir(const std::string& dir, std::list<std::string>& out,
                                     const std::string& pattern);
    static std::list<std::string> listDirectories(const std::string& dir,
                                                  const std::string& pattern);

    static std::string getAppPath();
    static std::string getCurrPath();
    static std::string getHomePath();
    static std::string changeToAppPath();
    static std::string changeToPath(const std::string& path);
    static std::string getProcessId();

    // Makes the directory and its parents (mkdir -p); true when it is there.
    static bool makePath(const std::string& path);

    // Makes `path` a folder that only this process's user can reach, before
    // files are created fresh in it: made 0700 when missing (parents as with
    // makePath), else accepted only when, seen without following a link, it is
    // a directory of this user; a wider mode of such a folder is narrowed to
    // 0700 through the opened folder, never through a link. False with `error`
    // saying why it cannot be used.
    static bool makePrivateDir(const std::string& path, std::string& error);
    // A new folder "<parent>/<prefix>XXXXXX" made 0700 by mkdtemp, for when
    // the usual one is not private; "" with errno set on failure.
    static std::string makePrivateTempDir(const std::string& parent, const std::string& prefix);
    // Removes the path and, for a directory, everything below it on its
    // filesystem (rm -fr, by system calls); a link goes, never what it leads
    // to. True when nothing is left; a missing path counts as removed.
    static bool removePath(const std::string& path);
    static std::string realPath(const std::string& path);

    // The file a replacement of `path` must rename onto: for a symbolic link
    // (or a chain of them) the file it leads to, existing or not, so the link
    // stays; otherwise the path itself.
    static std::string replacementTarget(const std::string& path);

    // A new, empty temporary file beside `target`, with the target's
    // permissions (`newMode` for a new file), to be renamed over it once
    // written; of the old permissions only `keptBits` stay. Every writer of a
    // file the daemon owns takes its temporaries from here, so that what a
    // crash leaves behind can be recognised. Returns the open descriptor, or
    // -1 with errno set.
    static int openReplacement(const std::string& target, std::string& tempName,
                               mode_t newMode = 0644, mode_t keptBits = 07777);
    // Removes the temporaries of openReplacement that a crash left beside
    // `target`: regular files of this user with exactly their name pattern,
    // nothing else. Runs once per file and process (openReplacement calls it
    // too), so it never takes a replacement under way for a leftover.
    static void removeStaleReplacements(const std::string& target);

    // Where a replacement stopped, for writers that report it in their own words.
    struct WriteFailure {
        enum Step { Open, Write, Sync, Rename } step = Open;
        int error = 0;      // errno of the call that failed
        size_t written = 0; // bytes of the content already in the temporary
    };

    // Replaces the file's content as one step: the bytes go to a temporary file
    // beside it, are synced, and the temporary is renamed over the target, so a
    // crash leaves either the old content or the new, never an empty file.
    // Through a link, the file it leads to is replaced: only for the files an
    // operator names (the configuration, the device profile), who may link
    // them onto another partition. On failure the old file stays and no
    // temporary is left.
    static bool writeFileAtomic(const std::string& path, const std::string& content);
    // The same, saying where it stopped when it fails; a new file gets
    // `newMode`, a replaced one keeps only `keptBits` of its permissions.
    static bool writeFileAtomic(const std::string& path, const std::string& content,
                                WriteFailure& failure, mode_t newMode = 0644,
                                mode_t keptBits = 07777);
    // The writer of every file the daemon names itself: the name itself gets
    // the new file, with `mode` whatever stood there, judged at this moment. A
    // link, FIFO, socket or device node found there is replaced, never
    // followed or written into, and named in `found` ("" for a regular file or
    // nothing) for the caller's warning; a directory is left and the save fails.
    static bool replaceFileAtomic(const std::string& path, const std::string& content, mode_t mode,
                                  std::string& found, WriteFailure* failure = nullptr);
    static bool replaceFileAtomic(const std::string& path, const std::string& content);
    // Only for when replaceFileAtomic finds no room for a temporary: writes
    // the content over the regular file at `path` (never through a link),
    // where a content no longer than the old needs no new room. Not atomic.
    static bool overwriteFile(const std::string& path, const std::string& content,
                              std::string& error);
    // Before a save replaces a file that could not be read when it was loaded:
    // a regular file at `path` is renamed to `path` + ".invalid", or, while
    // that name is taken (by anything), to the first free one of
    // ".invalid.1" to ".invalid.<kKeptCopies - 1>", never over what stands
    // there, so neither this file nor an earlier copy is lost. True when the
    // name holds nothing of value any more (`keptAs` is the copy's name when
    // one was made); false with `error` when the file is still in the way,
    // and then the caller must not save over it. With `byLink` the copy is a
    // second name of the file, which stays at `path` until the save replaces
    // it, so a save that fails leaves it in place (renamed where the folder
    // takes no links).
    static bool keepAside(const std::string& path, std::string& keptAs, std::string& error,
                          bool byLink = false);
    static constexpr int kKeptCopies = 10;

    // A regular file as the daemon last read or wrote it, so that a save can
    // tell a file put at its name since (which it keeps aside first).
    struct FileStamp {
        bool regular = false; // false: nothing, or no regular file, stood there
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long mtimeNs = 0;
        bool operator==(const FileStamp& other) const;
        bool operator!=(const FileStamp& other) const { return !(*this == other); }
    };
    // What stands at `path` now, never through a link.
    static FileStamp stampOf(const std::string& path);

    // Opens a download's target for writing, by its name alone: only a
    // regular file of this user with no other name is used, so no byte lands
    // in another file, and the open never waits on a FIFO. With `resume` such
    // a file is continued (the descriptor at its end), else emptied; a
    // missing one is made with mode 0644. -1 with errno set otherwise: ELOOP
    // for a link, EISDIR for a directory, EINVAL for any other kind, another
    // user's file or a file with other names.
    static int openDownloadTarget(const std::string& path, bool resume);
    // Clears a download's name of what openDownloadTarget refuses: a link,
    // FIFO, socket, device node, another user's file or a file with other
    // names is removed (the file a link leads to, or that shares the content,
    // is untouched). False for a directory, which stays. `found` names what
    // stood there ("" when nothing had to go), for the caller's warning.
    static bool clearDownloadTarget(const std::string& path, std::string& found);

    // What the command line (through /bin/sh, by the program runner) writes
    // to its standard output, at most kExecuteLimit bytes; it is stopped
    // after kExecuteLimitSec. "" when it cannot start.
    static std::string execute(const char* command);
    static constexpr size_t kExecuteLimit = 16 * 1024 * 1024;
    static constexpr int kExecuteLimitSec = 300;

    // The text as one shell word: single-quoted, embedded quotes escaped.
    // Every outside text that goes into a command line passes through here.
    static std::string shellQuote(const std::string& text);
    // A path as one shell word that no tool can take for an option or for
    // standard input: quoted, with "./" put before a leading '-'.
    static std::string shellPath(const std::string& path);
};
