/*
 * Korvanel-Daemon-Windows-Bridge.dll: the C interface.
 *
 * Every export that does work returns a result handle. Read the result with the accessors below
 * and release it with deleteResult. Handles start at 0 after the library is loaded, 0 being an
 * ordinary handle, and are never reused.
 *
 * Text in: a NUL-terminated string in the text code page; the caller keeps ownership.
 * Text out: a fresh NUL-terminated copy in the text code page, allocated with CoTaskMemAlloc;
 * the caller frees it with CoTaskMemFree. Characters the code page lacks are replaced. The text
 * code page is the host's ANSI code page unless the host chooses UTF-8 with setTextCodePage; it
 * also applies to the lines given to output callbacks. The ANSI code page is the system's, or
 * UTF-8 for a host whose manifest sets activeCodePage to UTF-8 (Windows 10 1903 and later; Wine 8
 * honours it). Booleans are 32-bit integers, 1 or 0.
 *
 * Accessors given a handle that names no result (deleted or never handed out) return NULL, 0,
 * 0.0 or 0 and do nothing else; so do conversions that fail (for instance a process record read
 * as a number), which leave the result as it was. The one exception is KDWB_NO_RESULT, below.
 *
 * A text argument that cannot be converted (longer than INT_MAX bytes, or no memory left) makes
 * the call an ordinary error result with its message, like any other failure of the call.
 *
 * Every error result carries a Win32 error code beside its message (getResultErrorCode), so that
 * a host tells failures apart by number rather than by words that change with the locale.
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

#include <stddef.h>
#include <stdint.h>

/* The library's version. The build takes its version from these lines, and the DLL's version
   resource carries the same numbers, so a host can compare what it was compiled against with
   the file it loaded. */
#define KDWB_VERSION_MAJOR 1
#define KDWB_VERSION_MINOR 2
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

/* Called once per line of a child's output; `value`, in the text code page that holds when the
   line is delivered (setTextCodePage), is valid only during the call. `isError` is 1 for a line of standard error, 0 for standard output. A line longer than 1 MiB
   (1048576 bytes of the stream) comes in several calls, each with at most 1 MiB of it and ending
   between two characters of the stream's code page; the last ends where the line ends. */
typedef void (*OnChildProcessOutputCallbackDelegate)(const char* value, int32_t isError);
/* Called once when a child's exit is announced. */
typedef void (*OnChildProcessExitCallbackDelegate)(void);
/* The same with the host's `context` pointer (passed back as it was given) and the child's `id`:
   one function serves any number of children. Threads, line pieces and text as above. */
typedef void (*OnChildProcessOutputContextCallback)(void* context, int32_t id, const char* line, int32_t isError);
/* `exitCode` is the child's own (1 for a killed child; -1 when the system could not give it). */
typedef void (*OnChildProcessExitContextCallback)(void* context, int32_t id, int32_t exitCode);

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
/* The failure's code, never 0 for an error: the system's Win32 error code where a system call
   failed (an NTSTATUS as the Win32 error it maps to; a performance counter status as it came,
   so 0xC0000BB8 reads negative); where
   the library refuses by its own rule, the nearest standard Win32 code (docs/interface.md lists
   every refusal with its code). 0 for a result that is no error and for a handle that names no
   result; ERROR_NOT_ENOUGH_MEMORY (8) for KDWB_NO_RESULT and for "Not enough memory". */
KDWB_API int32_t getResultErrorCode(uint64_t index);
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

/* ---- Text code page ------------------------------------------------------------------- */
/* Chooses the code page of every text that crosses the boundary: text in, text out and the lines
   given to output callbacks. 0 is the ANSI code page (the default: what a host gets that never
   calls this), 65001 is UTF-8, for a host that cannot give itself a UTF-8 manifest. The choice
   belongs to the whole process (every thread, and every other user of the library in it) and may
   be changed at any time: a call reads it once, when it is entered, and converts all of its texts
   in it; a line for a callback reads it once for that line. A child's pipes keep their code pages
   (the host's console code pages). Stores the previous choice as an integer; any other number is
   an error (ERROR_INVALID_PARAMETER) that changes nothing. */
KDWB_API uint64_t setTextCodePage(int32_t codePage);

/* ---- Any process by id ---------------------------------------------------------------- */

/* Stores a list of process records, one per running process (JSON: an array of objects with
   id, name, fileName, arguments, workingDirectory). A process that ends while the list is made
   is left out; start parameters that may not be read stay empty texts. A process still starting
   (also one younger than a quarter of a second whose command line or current directory is not
   in place yet) is read once it has started, and left out when it has not within a quarter of a
   second. */
KDWB_API uint64_t getAllProcesses(void);
/* Stores one process record, read once the process has started; fails when no running process
   has the id, and when the process is still starting after a quarter of a second. */
KDWB_API uint64_t getProcess(int32_t id);
/* Stores a boolean: whether a process with the id is in the process table. */
KDWB_API uint64_t processExists(int32_t id);
/* Stores a boolean: 1 once the process has ended, also for an id that no process has. */
KDWB_API uint64_t processHasExited(int32_t id);
/* Terminates the process, then its children, each before its own children; each child is
   opened as it is listed and never looked up by its id again. Stores nothing; fails on the first
   process that may not be terminated (what is dead stays dead); below the top, one that has
   ended meanwhile is skipped. When the calling process is in the tree (the id is its own or an
   ancestor's), it is terminated last, once every other member has ended, and the call does not
   return; a walk that fails leaves it running with the error. */
KDWB_API uint64_t killProcess(int32_t id);
/* Stores text: the ids of the process's children in decimal, joined by ","; "" for none and for
   a negative id. The children are the processes that one reading of the system's process table
   shows recording the id as their parent and, where the process lives, not older than it. */
KDWB_API uint64_t getProcessChildren(int32_t id);
/* Stores the priority class: text "Idle", "BelowNormal", "Normal", "AboveNormal", "High" or
   "RealTime"; as a number 64, 16384, 32, 32768, 128 or 256. */
KDWB_API uint64_t getProcessPriority(int32_t id);
/* Sets the priority class by its number; any other number sets Normal (32). Stores nothing. */
KDWB_API uint64_t setProcessPriority(int32_t id, int32_t priority);
/* Blocks for about 500 ms and stores a float: the process's share of the whole machine's
   processor capacity over that time (100 = every logical processor busy), not clamped. Under
   Wine (8) every process's processor times read as the calling process's own, so the share of
   another process is the host's: 0 while the host idles, as it mostly does during the sample. */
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
   pages (the ANSI code page without a console, as for a service), whatever the text code page of
   the host's own texts; in UTF-7, ISO-2022 and HZ, where
   ASCII bytes do not stand for themselves, every line is decoded. The library's memory per stream
   stays within a few MiB whatever the child writes; a line that cannot be delivered (no memory
   left) is dropped and reading goes on. A child inherits the host's environment (one started
   under another account gets that account's) and runs on after the host ends (no job ties it to
   the host), unless spawnChildProcessWithOptions asks otherwise. */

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
/* Asks the child to end and waits up to `timeoutMilliseconds` for it: a console control event on
   the child's own console (Ctrl+C; Ctrl+Break for a child that leads a process group of its own)
   and a close message (WM_CLOSE) to its top-level windows on the host's desktop, each where it has
   them. When it has not ended by the timeout, it and the processes it started are killed as by
   killChildProcess. Stores text: "exited" when it ended by itself (its exit code is then its own),
   "killed" otherwise. 0 asks and kills at once unless it has ended by then; below 0 is an error,
   and so is a child that has ended already (as for killChildProcess); nothing is asked then.
   The console work runs in a short-lived helper process (the system's rundll32.exe running
   childProcessStopHelperW), so the host's own console, control handlers and standard handles stay
   as they are, also for a host without a console; a child whose console the host shares gets no
   event. A host that ignores Ctrl+C (SetConsoleCtrlHandler(NULL, TRUE)) hands that on to its
   children, as the system does: they never see the Ctrl+C and are killed at the timeout (give
   them newProcessGroup, for Ctrl+Break). A request that cannot be made (the helper failing, or not done within 10 s; a library
   path holding a comma, which rundll32 cannot take) is an error that names the step, and nothing
   is killed. The call takes at most the timeout, the helper's time and the kill. The exit may be
   announced (last lines, exit callbacks) a moment after this returns. */
KDWB_API uint64_t stopChildProcessGracefully(int32_t id, int32_t timeoutMilliseconds);
/* Not for hosts: the entry that rundll32.exe runs in a graceful stop's helper process, which it
   ends. Called in any other process it returns and does nothing. */
KDWB_API void childProcessStopHelperW(void* window, void* instance, wchar_t* arguments, int show);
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

/* ---- Child processes with options and callbacks that carry a context ------------------ */

/* Starts a child as spawnChildProcessAsUser does, with `options`, and with `onOutput` and `onExit`
   (either may be NULL) attached with `context` before the child runs its first instruction, so that
   no line and no exit is missed. `userName` NULL or "": the host's own account, and `userPassword`
   is not read; otherwise a NULL password fails before anything starts, and the password is wiped
   after the start. `options` (NULL: none) is a JSON object; every key is optional:
     "environment"        {"NAME": "value" or null, ...}: sets or removes variables (names compare
                          without letter case; "=" or NUL in a name and NUL in a value are
                          refused; at most 10000 names, each name and value at most 32767
                          characters)
     "inheritEnvironment" true (default): the environment changes a copy of the host's (for a start
                          under an account, the account's: only a host running as LocalSystem
                          makes one); false: the given variables are the whole environment
     "killOnHostExit"     true: the child and every process it starts end when the host process
                          ends, also when it crashes (not when the child is deleted or the library
                          unloaded); default false
     "memoryLimitMb"      1..2147483647: the memory that the child and its processes may commit together
     "cpuRatePercent"     1..100: a hard cap on their share of all the machine's processors
     "maxProcesses"       1..2147483647: how many of them may run at once (the child counts)
     "newProcessGroup"    true: the child leads a console process group of its own (it then ignores
                          Ctrl+C until it asks for it); default false
     "priority"           a priority class by its number, as getProcessPriority gives it (64, 16384,
                          32, 32768, 128 or 256)
   An unknown key, a wrong type, a value out of range, options that are no JSON object or longer
   than 1048576 characters are refused with a message that names the key, and nothing starts. A
   step that fails once the child exists (its jobs, its limits, its priority, its resumption) ends
   it before it ran and leaves nothing behind. Stores the child id. */
KDWB_API uint64_t spawnChildProcessWithOptions(const char* fileName, const char* arguments,
                                               const char* workingDirectory, const char* userName,
                                               const char* userPassword, const char* options,
                                               OnChildProcessOutputContextCallback onOutput,
                                               OnChildProcessExitContextCallback onExit, void* context);
/* Register `callback` (not NULL) with `context` for child `id`; the same function with two
   contexts is two registrations. Each stores a 64-bit registration handle (read it with
   getResultValueAsLong): numbered from 1, never shifted by removals and never given again. An
   exit callback registered after the exit has been announced is called once, at once, on the
   calling thread, before this returns. An output callback gets the lines read from its
   registration on. */
KDWB_API uint64_t onChildProcessOutputWithContext(int32_t id, OnChildProcessOutputContextCallback callback,
                                                  void* context);
KDWB_API uint64_t onChildProcessExitWithContext(int32_t id, OnChildProcessExitContextCallback callback, void* context);
/* Removes a registration of onChildProcessOutputWithContext or onChildProcessExitWithContext: once
   this returns, the callback is not called again and no call of it runs on another thread, so the
   host may free its context (from inside a callback, that callback's own call goes on until it
   returns; two callbacks that remove each other's registrations at the same moment wait for each
   other). A handle is known until its removal, also after its child was deleted; an unknown or
   already removed handle is an error and changes nothing. Stores nothing.
   The callbacks with a context of a child, given to the start or registered, end with
   deleteChildProcess too: called from a host thread, once it returns none of them runs or will
   run; called from one of the child's own callbacks, its output callbacks end at once and its
   exit callbacks are still called once, last, when the exit is announced. Until then the output
   callbacks get every line, also lines that a process the child started writes after the exit
   announcement, until the streams close. */
KDWB_API uint64_t removeChildProcessCallback(int64_t registration);
/* Stores a boolean: whether the child's exit has been announced (as childProcessHasExited says)
   within `timeoutMilliseconds` (0: whether it has been, without waiting; below 0 an error). Kills
   and deletes nothing; a delete on another thread goes ahead while it waits. */
KDWB_API uint64_t waitForChildProcessExit(int32_t id, int32_t timeoutMilliseconds);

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

/* ---- For hosts that load the library at run time ------------------------------------- */
/* The type of each export, in the order of its ordinal, for a host that finds the exports with
   GetProcAddress rather than through the import library:
       SpawnChildProcessFunction spawn =
           (SpawnChildProcessFunction)(void*)GetProcAddress(library, "spawnChildProcess"); */
typedef uint64_t (*OperatingSystemUserExistsFunction)(const char* name);
typedef uint64_t (*SetOperatingSystemUserPasswordFunction)(const char* name, const char* password);
typedef uint64_t (*DeleteOperatingSystemUserFunction)(const char* name);
typedef uint64_t (*SetOperatingSystemUserHomeDirectoryFunction)(const char* name, const char* directory);
typedef uint64_t (*CreateOperatingSystemUserFunction)(const char* name, const char* password);
typedef uint64_t (*AssignOperatingSystemUserPermissionsFunction)(const char* name, const char* directory);
typedef uint64_t (*IsRunningWithElevatedPermissionsFunction)(void);
typedef void (*DeleteResultFunction)(uint64_t index);
typedef int32_t (*ResultIsErrorFunction)(uint64_t index);
typedef char* (*GetResultErrorMessageFunction)(uint64_t index);
typedef char* (*GetResultValueAsStringFunction)(uint64_t index);
typedef int32_t (*GetResultValueAsBooleanFunction)(uint64_t index);
typedef int32_t (*GetResultValueAsIntegerFunction)(uint64_t index);
typedef double (*GetResultValueAsDoubleFunction)(uint64_t index);
typedef int64_t (*GetResultValueAsLongFunction)(uint64_t index);
typedef char* (*GetResultValueAsJsonFunction)(uint64_t index);
typedef int32_t (*ResultExistsFunction)(uint64_t index);
typedef uint64_t (*GetAllProcessesFunction)(void);
typedef uint64_t (*GetProcessFunction)(int32_t id);
typedef uint64_t (*ProcessExistsFunction)(int32_t id);
typedef uint64_t (*ProcessHasExitedFunction)(int32_t id);
typedef uint64_t (*KillProcessFunction)(int32_t id);
typedef uint64_t (*GetProcessResourceUsageCpuPercentageFunction)(int32_t id);
typedef uint64_t (*GetProcessResourceUsageRamMbFunction)(int32_t id);
typedef uint64_t (*GetProcessChildrenFunction)(int32_t id);
typedef uint64_t (*SetProcessProcessorAffinityFunction)(int32_t id, int64_t mask);
typedef uint64_t (*GetProcessPriorityFunction)(int32_t id);
typedef uint64_t (*SetProcessPriorityFunction)(int32_t id, int32_t priority);
typedef uint64_t (*SpawnChildProcessFunction)(const char* fileName, const char* arguments,
                                              const char* workingDirectory);
typedef uint64_t (*SpawnChildProcessAsUserFunction)(const char* fileName, const char* arguments,
                                                    const char* workingDirectory, const char* userName,
                                                    const char* userPassword);
typedef uint64_t (*StopChildProcessFunction)(int32_t id);
typedef uint64_t (*KillChildProcessFunction)(int32_t id);
typedef uint64_t (*GetChildProcessesFunction)(int32_t id);
typedef uint64_t (*DeleteChildProcessFunction)(int32_t id);
typedef uint64_t (*ChildProcessHasExitedFunction)(int32_t id);
typedef uint64_t (*ChildProcessSendInputFunction)(int32_t id, const char* input);
typedef uint64_t (*OnChildProcessOutputFunction)(int32_t id, OnChildProcessOutputCallbackDelegate callback);
typedef uint64_t (*RemoveChildProcessOnOutputCallbackFunction)(int32_t id, int32_t index);
typedef uint64_t (*OnChildProcessExitFunction)(int32_t id, OnChildProcessExitCallbackDelegate callback);
typedef uint64_t (*RemoveChildProcessOnExitCallbackFunction)(int32_t id, int32_t index);
typedef uint64_t (*GetChildProcessExitCodeFunction)(int32_t id);
typedef uint64_t (*ShutdownOperatingSystemFunction)(void);
typedef uint64_t (*RebootOperatingSystemFunction)(void);
typedef int32_t (*GetResultErrorCodeFunction)(uint64_t index);
typedef uint64_t (*SetTextCodePageFunction)(int32_t codePage);
typedef uint64_t (*SpawnChildProcessWithOptionsFunction)(const char* fileName, const char* arguments,
                                                         const char* workingDirectory, const char* userName,
                                                         const char* userPassword, const char* options,
                                                         OnChildProcessOutputContextCallback onOutput,
                                                         OnChildProcessExitContextCallback onExit, void* context);
typedef uint64_t (*OnChildProcessOutputWithContextFunction)(int32_t id, OnChildProcessOutputContextCallback callback,
                                                            void* context);
typedef uint64_t (*OnChildProcessExitWithContextFunction)(int32_t id, OnChildProcessExitContextCallback callback,
                                                          void* context);
typedef uint64_t (*RemoveChildProcessCallbackFunction)(int64_t registration);
typedef uint64_t (*WaitForChildProcessExitFunction)(int32_t id, int32_t timeoutMilliseconds);
typedef uint64_t (*StopChildProcessGracefullyFunction)(int32_t id, int32_t timeoutMilliseconds);
typedef void (*ChildProcessStopHelperWFunction)(void* window, void* instance, wchar_t* arguments, int show);

#ifdef __cplusplus
}
#endif

#endif
