/*
 * Korvanel-Daemon-Windows-Bridge.dll: the C interface.
 *
 * Every export that does work returns a result handle. Read the result with the accessors below
 * and release it with deleteResult. Handles start at 0 after the library is loaded, 0 being an
 * ordinary handle, and are never reused.
 *
 * Text in: a NUL-terminated string in the host's ANSI code page; the caller keeps ownership.
 * Text out: a fresh NUL-terminated copy in the ANSI code page, allocated with CoTaskMemAlloc;
 * the caller frees it with CoTaskMemFree. Characters the code page lacks are replaced. The ANSI
 * code page is the system's, or UTF-8 for a host whose manifest sets activeCodePage to UTF-8
 * (Windows 10 1903 and later; Wine 8 honours it): such a host exchanges UTF-8 with the library.
 * Booleans are 32-bit integers, 1 or 0.
 *
 * Accessors given a handle that names no result (deleted or never handed out) return NULL, 0,
 * 0.0 or 0 and do nothing else; so do conversions that fail (for instance a process record read
 * as a number), which leave the result as it was. The one exception is KDWB_NO_RESULT, below.
 *
 * A text argument that cannot be converted (longer than INT_MAX bytes, or no memory left) makes
 * the call an ordinary error result with its message, like any other failure of the call.
 *
 * When memory runs out nothing is thrown to the host and the library stays usable: a call that
 * cannot create its result returns KDWB_NO_RESULT; a call that fails later is an ordinary error
 * result whose message is "Not enough memory"; the accessors that return text give NULL when
 * their copy cannot be made (each says so below), and the result stays as it was.
 *
 * The host may FreeLibrary the DLL at any moment, also while children run: the library's threads
 * keep it loaded (and go on calling the host's callbacks) until the last of them has ended, and
 * it then leaves the process.
 */
#ifndef KORVANEL_DAEMON_WINDOWS_BRIDGE_H
#define KORVANEL_DAEMON_WINDOWS_BRIDGE_H

#include <stdint.h>

/* The library's version. The build takes its version from these lines, and the DLL's version
   resource carries the same numbers, so a host can compare what it was compiled against with
   the file it loaded. */
#define KDWB_VERSION_MAJOR 1
#define KDWB_VERSION_MINOR 1
#define KDWB_VERSION_PATCH 0

#if defined(_WIN32)
#if defined(KDWB_BUILDING_DLL)
/* The DLL's export table comes from src/exports.def alone, with its fixed ordinals. Marking the
   functions dllexport as well would define every export twice, and some linkers then number the
   exports by name instead of by the ordinals of the .def file. */
#define KDWB_API
#else
#define KDWB_API __declspec(dllimport)
#endif
#else
#define KDWB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per line of a child's output; `value` is valid only during the call.
   `isError` is 1 for a line of standard error, 0 for standard output. A line longer than 1 MiB
   (1048576 bytes of the stream) comes in several calls, each with at most 1 MiB of it and ending
   between two characters of the stream's code page; the last ends where the line ends. */
typedef void (*OnChildProcessOutputCallbackDelegate)(const char* value, int32_t isError);
/* Called once when a child's exit is announced. */
typedef void (*OnChildProcessExitCallbackDelegate)(void);

/* What an export returns when not even its result could be created (no memory left). It is
   never a handle: resultIsError gives 1 for it, getResultErrorMessage a message, resultExists 0,
   the value accessors NULL, 0, 0.0 or 0. */
#define KDWB_NO_RESULT UINT64_MAX

/* ---- Results -------------------------------------------------------------------------- */

/* Stores a boolean: 1 under the local system account or with the built-in Administrators
   group enabled in the caller's token (an elevated administrator), else 0. */
KDWB_API uint64_t isRunningWithElevatedPermissions(void);

/* Releases the result; a handle that names no result is ignored. */
KDWB_API void deleteResult(uint64_t index);
/* 1 when the call that made the result failed. */
KDWB_API int32_t resultIsError(uint64_t index);
/* The failure's message (text out, free with CoTaskMemFree); NULL when none was stored, or when
   no memory is left for the host's copy (the message stays stored and may be read again). A
   failed call always stores a message: "Not enough memory" where its own could not be made. */
KDWB_API char* getResultErrorMessage(uint64_t index);
/* The value as text (text out, free with CoTaskMemFree); NULL for an empty value. Numbers use
   the user's regional format; a boolean reads "True" or "False"; a process record or list reads
   as the name of its type. NULL also when no memory is left for the text or its copy (the value
   stays stored and may be read again). */
KDWB_API char* getResultValueAsString(uint64_t index);
/* The value as a boolean: a number is true unless 0; text "True"/"False" in any case. */
KDWB_API int32_t getResultValueAsBoolean(uint64_t index);
/* The value as a 32-bit integer: floats rounded half to even, text parsed. */
KDWB_API int32_t getResultValueAsInteger(uint64_t index);
/* The value as a float; text parsed in the regional format. */
KDWB_API double getResultValueAsDouble(uint64_t index);
/* The value as a 64-bit integer. */
KDWB_API int64_t getResultValueAsLong(uint64_t index);
/* The value as compact 7-bit ASCII JSON (text out, free with CoTaskMemFree); an empty value
   gives the bare word undefined. NULL when rendering or the copy for the host failed (no memory
   left, for one), always after one line on stdout; NULL without a line for a handle that names
   no result. */
KDWB_API char* getResultValueAsJson(uint64_t index);
/* 1 when the registry holds a result with this handle. */
KDWB_API int32_t resultExists(uint64_t index);

/* ---- Any process by id ---------------------------------------------------------------- */

/* Stores a list of process records, one per running process (JSON: an array of objects with
   id, name, fileName, arguments, workingDirectory). A process that ends while the list is made
   is left out; start parameters that may not be read stay empty texts. */
KDWB_API uint64_t getAllProcesses(void);
/* Stores one process record; fails when no running process has the id. */
KDWB_API uint64_t getProcess(int32_t id);
/* Stores a boolean: whether a process with the id is in the process table. */
KDWB_API uint64_t processExists(int32_t id);
/* Stores a boolean: 1 once the process has ended, also for an id that no process has. */
KDWB_API uint64_t processHasExited(int32_t id);
/* Terminates the process, then its children, each before its own children; each child is
   opened as it is listed and never looked up by its id again. Stores nothing; fails on the first
   process that may not be terminated (what is dead stays dead); below the top, one that has
   ended meanwhile is skipped. */
KDWB_API uint64_t killProcess(int32_t id);
/* Stores text: the ids of the process's children in decimal, joined by ","; "" for none. */
KDWB_API uint64_t getProcessChildren(int32_t id);
/* Stores the priority class: text "Idle", "BelowNormal", "Normal", "AboveNormal", "High" or
   "RealTime"; as a number 64, 16384, 32, 32768, 128 or 256. */
KDWB_API uint64_t getProcessPriority(int32_t id);
/* Sets the priority class by its number; any other number sets Normal (32). Stores nothing. */
KDWB_API uint64_t setProcessPriority(int32_t id, int32_t priority);
/* Blocks for about 500 ms and stores a float: the process's share of the whole machine's
   processor capacity over that time (100 = every logical processor busy), not clamped. */
KDWB_API uint64_t getProcessResourceUsageCpuPercentage(int32_t id);
/* Stores a float holding a whole number: the private working set of this very process in MiB;
   an error where the system gives the figure nowhere (Wine). */
KDWB_API uint64_t getProcessResourceUsageRamMb(int32_t id);
/* Gives every current thread of the process the affinity `mask` (bit i = logical processor i,
   all 64 bits passed on); the process's own mask is left as it is. A thread that ends meanwhile
   is skipped; a process that ends gives the not-running error. Stops at the first thread that
   refuses (an error; the threads before it keep the mask). Stores nothing. */
KDWB_API uint64_t setProcessProcessorAffinity(int32_t id, int64_t mask);

/* ---- Child processes ------------------------------------------------------------------ */
/* The child id is the child's process id; an id names a child only once its start has returned
   it, so 0 names none ("No child process has the id 0"). A child's standard streams are
   redirected to the library: output is read line by line from the start and delivered to the
   output callbacks registered by then (lines written before the first registration are not
   delivered), input written with childProcessSendInput. Pipe text is in the host's console code
   pages (the ANSI code page without a console, as for a service); in UTF-7, ISO-2022 and HZ, where
   ASCII bytes do not stand for themselves, every line is decoded. The library's memory per stream
   stays within a few MiB whatever the child writes; a line that cannot be delivered (no memory
   left) is dropped and reading goes on. A child inherits the host's environment (one started
   under another account gets that account's) and runs on after the host ends (no job ties it to
   the host). */

/* Starts `fileName` (quoted by the library; a name the host already put in quotation marks loses
   that one pair first, and one that still holds a quotation mark is refused and starts nothing,
   since it would pass the rest of the name on as arguments) with the argument text `arguments`
   (as given; NULL or "" for none) in `workingDirectory` (NULL or "": the host's current
   directory). A relative `fileName` is found
   as the system's process creation finds a program, from the host: a path against the host's
   current directory, a bare name in the host program's directory, the host's current directory,
   the system's directories and PATH; never in `workingDirectory`. Stores the child id. A failed
   start leaves no child behind and says what failed: "Cannot start PROGRAM: " and the step and the
   system's reason ("...: The system gave no reason" rather than the system's text for success
   where it gives no error code). The child inherits its own three pipe ends only, and those are
   inheritable only while its start runs. */
KDWB_API uint64_t spawnChildProcess(const char* fileName, const char* arguments, const char* workingDirectory);
/* The same under a local (bare name) or domain ("DOMAIN\user", "user@domain") account, with its
   profile loaded. An empty or NULL name starts under the host's own account; a NULL password
   fails before anything starts. The password is wiped from the library's memory after the
   start and appears in no result. */
KDWB_API uint64_t spawnChildProcessAsUser(const char* fileName, const char* arguments, const char* workingDirectory,
                                          const char* userName, const char* userPassword);
/* Stores text: the ids of the processes the child started, joined by ","; also after it ended. */
KDWB_API uint64_t getChildProcesses(int32_t id);
/* Stores a boolean: 1 once the child's exit has been announced: after every line that the child
   wrote before it ended (every line that begins in what was read and what its pipes held at its
   end) has been delivered, however slow the callbacks; a process that inherited its streams and
   holds them open delays the announcement beyond those lines by at most about a second per
   stream, however long the child lived and however much that process writes, and its later lines
   follow the announcement. */
KDWB_API uint64_t childProcessHasExited(int32_t id);
/* Writes `input` and CR LF to the child's standard input at once (NULL: the line break alone).
   Returns within 5 seconds: a line that the child has not taken by then (its input pipe holds
   64 KiB), or whose write the child's end, a kill or deleteChildProcess stops, is an error that
   says how many of the line's bytes went in; once a line went in only in part, every later line
   is an error, since it would join that one. Senders to one child take turns within their own
   5 seconds; none waits for another child's. Characters that the console input code page lacks
   become "?" where the code page takes a default character; where it takes none (UTF-7, UTF-8,
   GB18030, ISO-2022, HZ, ISCII, Symbol) they become what the system's conversion makes of them. */
KDWB_API uint64_t childProcessSendInput(int32_t id, const char* input);
/* Stores the child's exit code; an error while it runs. */
KDWB_API uint64_t getChildProcessExitCode(int32_t id);
/* Terminate the child through its own handle, then the processes it started (each tree depth
   first). A killed child's exit code is 1. An ended child is an error. Stop and kill are the
   same. Store nothing. */
KDWB_API uint64_t stopChildProcess(int32_t id);
KDWB_API uint64_t killChildProcess(int32_t id);
/* Forgets the child (later calls with its id fail), then blocks until its exit has been
   announced; kill it first to have it gone. Called from one of the child's own callbacks (its
   output or exit callbacks), it forgets the child and returns without waiting; the announcement
   follows when the child ends. */
KDWB_API uint64_t deleteChildProcess(int32_t id);

/* Callbacks. Output callbacks run on the child's two reader threads (one host function may be
   entered concurrently), exit callbacks on its exit watcher; each may call any export. Stores the
   callback's index: the position of the function's earliest entry in a process-wide list. A
   registration that fails (an id that names no child, a NULL callback) appends nothing. */
KDWB_API uint64_t onChildProcessOutput(int32_t id, OnChildProcessOutputCallbackDelegate callback);
KDWB_API uint64_t onChildProcessExit(int32_t id, OnChildProcessExitCallbackDelegate callback);
/* Removes the entry at `index` (the function's earliest entry; later indices shift down by one)
   and detaches that function (its earliest attachment) from child `id`, also after
   deleteChildProcess has forgotten the child: once this returns, no delivery that starts later
   calls it (a call already under way may still be finishing). Detached functions are not kept, so
   registering and removing as often as a host likes costs neither time nor memory that grows.
   An index outside the list is an error. */
KDWB_API uint64_t removeChildProcessOnOutputCallback(int32_t id, int32_t index);
KDWB_API uint64_t removeChildProcessOnExitCallback(int32_t id, int32_t index);

/* ---- Local accounts ------------------------------------------------------------------- */
/* Passwords are read once into a buffer that is wiped when the call returns; they appear in no
   result or message. A NULL password is an error. */

/* Stores a boolean: 1 when `name` is a local user account (a group's name gives 0). Never an error. */
KDWB_API uint64_t operatingSystemUserExists(const char* name);
/* Creates a local user account with this name and password and nothing else. Stores nothing. */
KDWB_API uint64_t createOperatingSystemUser(const char* name, const char* password);
/* Deletes the account; an unknown name is an error and changes nothing. Stores nothing. */
KDWB_API uint64_t deleteOperatingSystemUser(const char* name);
/* Sets the account's password; an unknown name is an error and changes nothing. Stores nothing. */
KDWB_API uint64_t setOperatingSystemUserPassword(const char* name, const char* password);
/* Does nothing and always succeeds, for any name and any directory. */
KDWB_API uint64_t setOperatingSystemUserHomeDirectory(const char* name, const char* directory);
/* Gives the account or group of this name full control (0x1F01FF) of the directory, inherited by
   subdirectories and files: the name is resolved to its security identifier, and the directory's
   access list is rewritten in canonical order with the new allow entry among the explicit allow
   entries (merged into an existing allow entry of the account with the same inheritance). Every
   other entry stays, deny entries ahead of all allow entries; a directory without a list keeps
   full access for Everyone; the list's protection stays as it was. A NULL, empty or unresolvable
   name, a name of a domain or computer, or a missing directory is an error and leaves the list as
   it was. Stores nothing. */
KDWB_API uint64_t assignOperatingSystemUserPermissions(const char* name, const char* directory);

/* ---- System control ------------------------------------------------------------------- */
/* Ask for a planned shutdown or restart (ExitWindowsEx, nothing forced, no privilege enabled) and
   return at once. A refused request (for instance without the shutdown privilege) is an error, and
   so is a failure to load user32, which is loaded from the system directory only when asked for. */
KDWB_API uint64_t shutdownOperatingSystem(void);
KDWB_API uint64_t rebootOperatingSystem(void);

#ifdef __cplusplus
}
#endif

#endif
