/*
 * kavio: run language models on the local machine.
 *
 * This is the whole C interface of libkavio. Every function returns a status
 * (0 = KAVIO_OK, negative = failure) unless it says otherwise. After a failure
 * kavio_last_error_message() tells the calling thread what went wrong.
 *
 * Ownership rules for every record below:
 *  - input records and everything they point to are borrowed for the duration
 *    of the call only;
 *  - texts and arrays handed out in output records come from the C heap and
 *    belong to the caller, who releases each with kavio_free();
 *  - finish reasons, device labels and version texts stay owned by the library
 *    or plugin that returned them.
 * Strings are NUL-terminated UTF-8. A string that must be "given" is non-NULL
 * and not empty.
 */
#ifndef KAVIO_KAVIO_H
#define KAVIO_KAVIO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(KAVIO_BUILDING_LIBRARY)
#define KAVIO_API __attribute__((visibility("default")))
#else
#define KAVIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Status codes                                                             */
/* ------------------------------------------------------------------------ */

/* Outcome of every call. Values are stable and public: compare against them. */
typedef enum kavio_Status {
    KAVIO_OK = 0,
    KAVIO_ERROR_UNKNOWN = -1000,
    KAVIO_ERROR_INVALID_ARGUMENT = -1001,
    KAVIO_ERROR_UNKNOWN_DEVICE = -1002,
    KAVIO_ERROR_OUT_OF_MEMORY = -1003,
    KAVIO_ERROR_FILE_NOT_FOUND = -1004,
    KAVIO_ERROR_NOT_INITIALIZED = -1005,
    KAVIO_ERROR_ALREADY_INITIALIZED = -1006,
    KAVIO_ERROR_CANCELLED = -1007,
    KAVIO_ERROR_NOT_SUPPORTED = -1008,
    KAVIO_ERROR_PARAMETER_NOT_SUPPORTED = -1009,
    KAVIO_ERROR_BUSY = -1010,
    KAVIO_ERROR_NETWORK = -1100,
    KAVIO_ERROR_HUB_AUTH_REQUIRED = -1101,
    KAVIO_ERROR_HUB_MODEL_NOT_FOUND = -1102,
    KAVIO_ERROR_HUB_RATE_LIMITED = -1103,
    KAVIO_ERROR_HUB_SERVER = -1104,
    KAVIO_ERROR_MANIFEST_PARSE = -1105,
    KAVIO_ERROR_MODEL_LOAD = -1200,
    KAVIO_ERROR_INVALID_MODEL_FORMAT = -1201,
    KAVIO_ERROR_PLUGIN_LOAD = -1210,
    KAVIO_ERROR_INVALID_PLUGIN = -1211,
    KAVIO_ERROR_TOKENIZE = -1300,
    KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED = -1301,
    KAVIO_ERROR_GENERATION = -1310,
    KAVIO_ERROR_PROMPT_TOO_LONG = -1311,
    KAVIO_ERROR_IMAGE_LOAD = -1400,
    KAVIO_ERROR_UNSUPPORTED_IMAGE_FORMAT = -1401,
    KAVIO_ERROR_AUDIO_LOAD = -1410,
    KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT = -1411,
    KAVIO_ERROR_MULTIMODAL_GENERATION = -1420,
    KAVIO_ERROR_EMBEDDING = -1500,
    KAVIO_ERROR_INVALID_EMBEDDING_OUTPUT = -1501
} kavio_Status;

/* Static message of a status code; "Unknown error code" for other values.
 * Never NULL. Works before kavio_init. Does not touch the last error. */
KAVIO_API const char* kavio_get_error_message(int32_t status);

/* The calling thread's last error text ("" when there is none), never NULL.
 * Valid until this thread's next call that clears or sets the last error.
 * Every call that returns a status sets it, except kavio_set_log,
 * kavio_set_progress and the calls of this section: "" after KAVIO_OK, and
 * after a failure a text of that call's own, starting with its dotted name
 * ("llm.generate: ", "runtime.init: "), refused arguments included. Calls
 * made from inside a call (from its token callback, progress hook or the log
 * hook) set it while the callback runs, but never leave their text on the
 * outer call: when that returns, the text is its own outcome.
 * When a call fails inside a plugin without an explanation of the runtime's
 * own, the text is the call's name and the message of the first error line
 * logged on the calling thread during the call (the cause; later lines
 * usually restate it), e.g. "llm.save_kv_cache: llama.cpp: ...: failed to open
 * /x/y: No such file or directory". This works with the log silenced too;
 * the message is cut to 8192 bytes. A failure that logged no error line gives
 * the call's name and the status's message (kavio_get_error_message). */
KAVIO_API const char* kavio_last_error_message(void);

/* Releases a buffer handed out in an output record. NULL is ignored.
 * Works before kavio_init. */
KAVIO_API void kavio_free(void* ptr);

/* Version of the runtime, a static text. Works before kavio_init. */
KAVIO_API const char* kavio_version(void);

/* ------------------------------------------------------------------------ */
/* Logging                                                                  */
/* ------------------------------------------------------------------------ */

/* Severity of a log line. */
typedef enum kavio_LogLevel {
    KAVIO_LOG_TRACE = 0,
    KAVIO_LOG_DEBUG = 1,
    KAVIO_LOG_INFO = 2,
    KAVIO_LOG_WARN = 3,
    KAVIO_LOG_ERROR = 4
} kavio_LogLevel;

/* A log hook: receives the level and one formatted line, valid only during
 * the call. May be called from any thread, so it must be thread-safe.
 * The lines a call makes on the calling thread (the runtime's, its plugin's
 * and llama.cpp's) are held back while the call runs and reach the hook when
 * the call returns, on the calling thread, in the order they were made, with
 * no lock of the runtime or of a plugin held: the hook may take locks of its
 * own and may make any call that the callback rule (see "Handles") does not
 * refuse. Lines made during a call made from inside another call (from a
 * callback) wait for the outermost one, and the lines of calls the hook
 * makes wait until the hook has returned. At most 8192 lines or 2 MiB are
 * held per outermost call, counting the lines of calls the hook makes while
 * they are delivered; further lines are dropped and one line after the held
 * ones says how many (so a hook that makes a call for every line it gets
 * comes to an end). Lines made on threads with no call of this library
 * running (llama.cpp's worker threads) reach the hook at once. */
typedef void (*kavio_LogFn)(kavio_LogLevel level, const char* line);

/* The hook every log line of the runtime and its plugins goes to. Starts as
 * the coloured standard-error sink; NULL silences all logging. */
KAVIO_API extern kavio_LogFn kavio_log;

/* The threshold: a line of level L is produced only when kavio_log_level <= L.
 * Starts at KAVIO_LOG_TRACE; any value above 4 silences everything. */
KAVIO_API extern kavio_LogLevel kavio_log_level;

/* Installs a log hook; NULL restores the standard-error sink. Returns 0. */
KAVIO_API int32_t kavio_set_log(kavio_LogFn hook);

/* ------------------------------------------------------------------------ */
/* Lifecycle                                                                */
/* ------------------------------------------------------------------------ */

/* Discovers the plugins under KAVIO_PLUGIN_PATH (or the directory of this
 * library). Entries of the root whose target cannot be resolved (dangling
 * links, link loops, paths through a file) are skipped with a warning. A
 * plugin file with the id of a registered plugin replaces it, unless that
 * plugin has model handles open or being created: then the file is skipped
 * with a warning and the registered plugin stays. Returns 0,
 * KAVIO_ERROR_ALREADY_INITIALIZED, or KAVIO_ERROR_UNKNOWN when the plugin root
 * cannot be read; a failed init drops the plugins registered before it,
 * except those with model handles open or being created.
 *
 * The llama_cpp plugin reads KAVIO_FLASH_ATTENTION when it first opens after
 * this call ("on", "off" or "auto" in any case; unset or empty = "auto"; any
 * other value logs a warning naming it and means "auto"); each LLM and VLM
 * create then fixes its handle's attention path: "on" and "off" force
 * llama.cpp's flash attention on or off; "auto", when the model runs on the
 * CPU only (n_gpu_layers 0 or no GPU among its devices), times both paths for
 * the model's attention heads and the context's threads (once per process for
 * each pair; tens of milliseconds for large models) and takes flash attention
 * only when it is at least 1.25 times faster over a chat turn (a 16-token
 * prompt chunk and 64 single-token steps after 1,024 cached tokens), and
 * leaves the choice to llama.cpp otherwise. The create's info line and the
 * runtime statistics' info line name the path and why ("flash_attn=off (CPU,
 * measured per layer and turn: plain 812 us, flash 2933 us)"). Embedding
 * handles keep llama.cpp's choice.
 * Changing the variable takes effect at the next kavio_init.
 *
 * KAVIO_RPC_SERVERS names RPC servers (kavio-rpc-server, ggml's RPC protocol)
 * whose devices the llama_cpp plugin uses besides the local ones:
 * comma-separated "host:port" entries (host a name or IPv4 address; blanks
 * around an entry ignored), at most 16 of them, each at most 259 bytes, at
 * most 4160 bytes in all. When the plugin first opens after this call it
 * registers each server's devices once; they then appear in
 * kavio_get_device_list (named "RPC0", "RPC1", ..., described by the
 * endpoint) and can be named as the device of a create record, whose
 * n_gpu_layers go to that server, the rest staying on the CPU. Without a
 * named device, n_gpu_layers != 0 lets llama.cpp split the layers over all of
 * them. Registered servers stay registered for the rest of the process (ggml
 * cannot unregister them): a later kavio_init adds servers, removes none. A malformed entry, entries past 16 or a value past 4160 bytes are
 * skipped with a warning naming the entry or the limit; a server that cannot
 * be reached is left out with the warning "RPC server HOST:PORT cannot be
 * reached or has no devices", and so is one whose devices would pass 16
 * devices per model (ggml's limit, the CPU included). Naming a device of a
 * server left out gives KAVIO_ERROR_UNKNOWN_DEVICE. A server that dies or
 * drops the connection makes the calls of the handles on it fail
 * (generations with KAVIO_ERROR_GENERATION or
 * KAVIO_ERROR_MULTIMODAL_GENERATION) after the error line "RPC server
 * HOST:PORT: the connection was lost; its devices fail from now on"; the
 * process goes on. Connecting to a server gives up after 10 seconds; a
 * server that stops answering on an open connection without closing it (a
 * cut network) blocks the call, with no time limit. Each server serves one
 * client at a time. The protocol has no authentication or
 * encryption: servers must only listen on a trusted network. */
KAVIO_API int32_t kavio_init(void);

/* Unloads every plugin. Returns 0, KAVIO_ERROR_NOT_INITIALIZED, or
 * KAVIO_ERROR_BUSY while any model handle is still open or being created
 * (on another thread); nothing is unloaded then. A handle destroyed while a
 * call still runs inside it counts as open until that call returns (see
 * "Handles"); deinit does not wait for it. */
KAVIO_API int32_t kavio_deinit(void);

/* ------------------------------------------------------------------------ */
/* Handles                                                                  */
/* ------------------------------------------------------------------------ */

/* Opaque model handles. They are checked values, never pointers: a NULL
 * handle gives KAVIO_ERROR_NOT_INITIALIZED, a destroyed or foreign one
 * KAVIO_ERROR_INVALID_ARGUMENT.
 *
 * The destroy rule. A handle may be destroyed at any time, from any thread,
 * also while calls run inside it on other threads, and from the handle's own
 * token callback or progress hook. The destroy returns KAVIO_OK at once and
 * the handle is stale from then on: every later call on it, another destroy
 * and a cancel give KAVIO_ERROR_INVALID_ARGUMENT. Calls still running inside
 * it are cancelled as kavio_*_cancel does (a generate ends with KAVIO_OK and
 * finish reason "user", an embedding call with KAVIO_ERROR_CANCELLED; a call
 * that cannot be cancelled, such as a tokenize, and one that was still
 * waiting for the handle's lock behind another run to their end) and keep
 * the model until they return; the last of them to return unloads it. Until
 * then the handle counts as open for kavio_deinit.
 *
 * The callback rule. A token callback and a progress hook run on the thread
 * of the call that reports, inside that call (the log hook never does: it
 * gets a call's lines after the call returns, see kavio_LogFn). From there:
 *  - a call on the same handle is refused at once with KAVIO_ERROR_BUSY and
 *    an error line (it would wait for the handle's lock, which its own thread
 *    holds), except kavio_*_cancel, which stops the running call, and
 *    kavio_*_destroy, which follows the destroy rule;
 *  - calls on other handles, creates, the plugin and device queries and the
 *    calls that need no handle work as from anywhere else; kavio_deinit
 *    gives KAVIO_ERROR_BUSY, as the handle of the running call is open.
 * The rule holds per thread: a call on the same handle from another thread
 * waits for the running call, as it always does. */
typedef struct kavio_LLM kavio_LLM;
typedef struct kavio_VLM kavio_VLM;
typedef struct kavio_Embedding kavio_Embedding;

/* ------------------------------------------------------------------------ */
/* Text generation (LLM) records                                            */
/* ------------------------------------------------------------------------ */

/* Receives generated text in whole UTF-8 characters; the piece is valid only
 * during the call. Return false to stop generation (finish reason "user").
 * Runs inside the generate call: which calls it may make is the callback
 * rule (see "Handles").
 * Generated text is always valid UTF-8 without NUL bytes: each maximal
 * ill-formed subsequence of the model's bytes becomes U+FFFD, NUL bytes are
 * dropped, and a character left incomplete when generation ends is dropped.
 * The pieces add up to exactly the returned text. */
typedef bool (*kavio_TokenCallback)(const char* piece, void* user_data);

/* One chat message (16 bytes). */
typedef struct kavio_ChatMessage {
    const char* role;    /* NULL = "user" */
    const char* content; /* NULL = "" */
} kavio_ChatMessage;

/* How to load a text-generation model (88 bytes). */
typedef struct kavio_LlmCreateInput {
    const char* model_path; /* GGUF file; required (checked by the backend;
                               llama_cpp: <= 8192 tensors, <= 4096 metadata
                               keys, metadata llama.cpp would abort on is
                               refused with INVALID_MODEL_FORMAT) */
    const void* reserved0;  /* read by nobody */
    int32_t n_ctx;          /* context tokens; 0 = the model's own; >= 0.
                               llama_cpp: the context's memory is estimated
                               before it is allocated; a size that does not
                               fit in free memory (host RAM, or the
                               accelerator's) is refused with OUT_OF_MEMORY,
                               and 0 is fitted down to what fits leaving a
                               quarter of it (at most 1 GiB) unused, but not
                               below 512 tokens (or the model's own size) */
    int32_t n_threads;      /* decode threads; 0 = default; >= 0; llama_cpp:
                               <= 512 (ggml's most, else INVALID_ARGUMENT);
                               above the hardware threads only warned */
    int32_t n_threads_batch; /* prompt threads; 0 = default; as n_threads */
    int32_t n_batch;        /* logical batch; 0 = default; >= 0 */
    int32_t n_ubatch;       /* physical micro-batch; 0 = default; >= 0 */
    int32_t n_seq_max;      /* sequences; 0 = default; >= 0; llama_cpp:
                               <= 256 (llama.cpp's most, else
                               INVALID_ARGUMENT); the handle and the ones
                               kavio_llm_create_sequence opens on it hold
                               one each */
    int32_t n_gpu_layers;   /* 0 = CPU only; -1 or > 0 passed on; >= -1 */
    const char* chat_template_path; /* template file (<= 4 MiB) */
    const char* chat_template;      /* template text; wins over the path */
    const void* reserved1;          /* read by nobody */
    const char* plugin_id;          /* plugin to serve the handle; required */
    const char* device;             /* device name; not given = automatic */
} kavio_LlmCreateInput;

/* Sampling settings (64 bytes), shared with VLM generation. NULL = greedy. */
typedef struct kavio_SamplerConfig {
    float temperature;        /* 0 = greedy; finite, >= 0 */
    float top_p;              /* active when strictly between 0 and 1 */
    int32_t top_k;            /* active when > 0; >= 0 */
    float min_p;              /* active when > 0; 0..1 */
    float repetition_penalty; /* over the last 64 tokens; active when > 0 */
    float presence_penalty;   /* active when not 0 */
    float frequency_penalty;  /* active when not 0 */
    int32_t seed;             /* <= 0 = fresh random seed per generation */
    const char* grammar_path; /* GBNF file (<= 4 MiB) */
    const char* grammar;      /* GBNF text, start rule "root" */
    bool json_mode;           /* constrain output to a JSON object */
    const char* json_schema;  /* JSON Schema text */
    /* At most one of grammar_path, grammar, json_mode, json_schema.
       A GBNF text or file, and the grammar made from a JSON Schema, must keep:
       <= 4 MiB; parentheses nested <= 256 deep; <= 4096 rules, counting
       named rules, parenthesised groups and the helper rules a repetition
       adds (one per optional copy of {m,n} with n <= 2000, else one);
       <= 16384 alternatives written; <= 1048576 elements (characters,
       ranges, references) once repetitions are expanded; no {m,n} with
       n < m. A JSON Schema text must keep: <= 4 MiB; brackets nested <= 128
       deep; <= 65536 values; <= 1024 entries per object; <= 256 entries
       per "properties"; <= 4096 values per "enum"; <= 1024 "$ref";
       "pattern" <= 4096 bytes.
       Otherwise generation fails with KAVIO_ERROR_INVALID_ARGUMENT and a log
       line naming the limit. At these limits, compiling a grammar needs up to
       about 1 MiB of the calling thread's stack. */
} kavio_SamplerConfig;

/* Generation settings (72 bytes), shared with VLM generation.
 * NULL = max_tokens 512, no stop strings, n_past 0, greedy. */
typedef struct kavio_GenerationConfig {
    int32_t max_tokens;                /* 0 = 512; >= 0 */
    const char* const* stop_sequences; /* required when stop_count > 0;
                                          entries non-NULL, "" ignored,
                                          <= 4096 bytes each; matched
                                          against the generated text after
                                          the same cleaning (ill-formed
                                          bytes read as U+FFFD) */
    int32_t stop_count;                /* >= 0, <= 1024 */
    int32_t n_past;                    /* valid cached tokens; 0 = keep all */
    const kavio_SamplerConfig* sampler; /* NULL = greedy */
    const char* const* image_paths;    /* VLM only; LLM: never read */
    int32_t image_count;               /* must be 0 for LLM generation (checked
                                          before any entry is read) */
    int32_t reserved0;                 /* VLM: must be 0 */
    const char* const* audio_paths;    /* VLM only; LLM: never read */
    int32_t audio_count;               /* must be 0 for LLM generation (checked
                                          before any entry is read) */
    bool reserved1;                    /* VLM: must be false */
    int32_t n_keep; /* tokens a context shift never evicts; > 0 replaces the
                       handle's setting, 0 keeps it; VLM: must be 0 */
} kavio_GenerationConfig;

/* A text-generation request (48 bytes). */
typedef struct kavio_LlmGenerateInput {
    const char* prompt;                   /* required when token_count is 0 */
    const kavio_GenerationConfig* config; /* NULL = defaults */
    kavio_TokenCallback on_token;         /* NULL = no streaming */
    void* user_data;                      /* handed to on_token */
    const int32_t* tokens;                /* used when token_count > 0 */
    int32_t token_count;                  /* >= 0 */
} kavio_LlmGenerateInput;

/* Result of a generation (88 bytes). The runtime zeroes it first. */
typedef struct kavio_LlmGenerateOutput {
    char* text; /* malloc'd; free with kavio_free; NULL on failure */
    int64_t time_to_first_token_us;
    int64_t prompt_time_us;
    int64_t decode_time_us;
    int64_t prompt_tokens;    /* including tokens reused from the cache */
    int64_t generated_tokens; /* end-of-generation token not counted */
    int64_t decode_steps;
    double prompt_tokens_per_second; /* derived by the runtime */
    double decode_tokens_per_second; /* derived by the runtime */
    double mean_step_us;             /* derived by the runtime */
    /* "eos", "stop_sequence", "length", "context_length" or "user"; static;
       NULL on failure */
    const char* finish_reason;
} kavio_LlmGenerateOutput;

/* Chat messages to render into a prompt (32 bytes). */
typedef struct kavio_LlmApplyChatTemplateInput {
    const kavio_ChatMessage* messages; /* required when message_count > 0 */
    int32_t message_count;             /* >= 0 */
    const char* tools;                 /* tool descriptions */
    bool reserved;                     /* read by nobody */
    bool add_generation_prompt;        /* open an assistant turn at the end */
} kavio_LlmApplyChatTemplateInput;

/* Rendered prompt (malloc'd; free with kavio_free). */
typedef struct kavio_LlmApplyChatTemplateOutput {
    char* prompt;
} kavio_LlmApplyChatTemplateOutput;

/* KV-cache state file to write. */
typedef struct kavio_KvCacheSaveInput {
    const char* path; /* required */
} kavio_KvCacheSaveInput;

/* KV-cache state file to read. */
typedef struct kavio_KvCacheLoadInput {
    const char* path; /* required */
} kavio_KvCacheLoadInput;

typedef struct kavio_KvCacheSaveOutput {
    int64_t reserved; /* set to 0 */
} kavio_KvCacheSaveOutput;

typedef struct kavio_KvCacheLoadOutput {
    int64_t reserved; /* set to 0 */
} kavio_KvCacheLoadOutput;

/* Facts about a loaded model (16 bytes). */
typedef struct kavio_LlmModelInfo {
    int32_t vocab_size;
    int32_t bos_token;
    int32_t add_bos; /* 1 when tokenizing with special tokens adds BOS */
    int32_t reserved;
} kavio_LlmModelInfo;

/* Memory figures of a handle (40 bytes); -1 = unknown. Handles that share a
 * loaded model (see kavio_llm_create) each report it whole: add model_bytes
 * once per model, not once per handle. */
typedef struct kavio_LlmRuntimeStats {
    int64_t model_bytes;    /* llama_cpp: the weights of the model the handle
                               uses, shared with other handles or not */
    int64_t context_bytes;  /* llama_cpp: the handle's own state (its KV cache
                               as a state file holds it) */
    int64_t spare_metric;   /* llama_cpp: -1 */
    int64_t resident_bytes; /* whole process, written by the runtime */
    const char* device;     /* owned by the backend */
} kavio_LlmRuntimeStats;

/* ------------------------------------------------------------------------ */
/* Text generation (LLM) entry points                                       */
/* ------------------------------------------------------------------------ */

/* Loads a model on the plugin named by input->plugin_id; *out_handle is set to
 * NULL first. Codes: KAVIO_ERROR_INVALID_ARGUMENT, KAVIO_ERROR_INVALID_PLUGIN
 * (no such plugin), KAVIO_ERROR_PLUGIN_LOAD, KAVIO_ERROR_NOT_SUPPORTED (the
 * plugin has no LLM), KAVIO_ERROR_MODEL_LOAD or the backend's own code
 * (llama_cpp: a model path that names no readable regular file, such as a
 * FIFO, is MODEL_LOAD without being opened; OUT_OF_MEMORY when the inference
 * context cannot be allocated).
 * llama_cpp: handles of the same model file (the same file, however named:
 * device, inode, size and modification time) with the same device,
 * n_gpu_layers and placement share one loaded model, LLM, VLM and embedding
 * handles alike; it is freed with the last of them. Each handle has its own
 * context. A create of a model another handle holds reads no weights, and
 * its check of the context against free memory counts only the context; a
 * create while another loads the same model waits for that load (its
 * progress hook sees the load's progress). */
KAVIO_API int32_t kavio_llm_create(const kavio_LlmCreateInput* input, kavio_LLM** out_handle);

/* Unloads the model and invalidates the handle; with calls still running
 * inside it, cancels them and unloads the model when the last returns (the
 * destroy rule, see "Handles"). Codes: NOT_INITIALIZED (NULL handle),
 * INVALID_ARGUMENT (stale handle). */
KAVIO_API int32_t kavio_llm_destroy(kavio_LLM* handle);

/* Opens another handle on base's context: *out_handle is set to NULL first,
 * then to a handle on a free sequence of that context (of its n_seq_max),
 * its cache empty. It shares the context's memory and the model, and is an
 * ordinary handle for every entry point: generate, cancel, reset, tokenize,
 * statistics, logit biases and the KV-cache files work on its own sequence
 * (its own prefix cache; a save writes its sequence's state alone), and a
 * sequence that fills its part of the cache (n_ctx / n_seq_max) shifts or
 * ends with "context_length" alone. Destroying a handle frees its sequence's
 * cells and its place; the context goes with the last handle on it, so base
 * may be destroyed while the others work on. Handles of one context that
 * generate at the same time (each from its own host thread) are decoded
 * together: each step of the context evaluates the next token of every
 * generating sequence at once, and a request that comes meanwhile joins at
 * the next step; a prompt goes in chunks of n_ubatch tokens between the
 * others' steps, so that a long prompt holds the running streams back by
 * one chunk at most. Sampling, grammars, stop strings, seeds, callbacks and
 * cancel stay each handle's own: a greedy generation writes what it writes
 * on a context of its own (a batch may sum in another order, which only a
 * near tie of two tokens could show), and a cancel or destroy of one handle
 * leaves the others' tokens as they are. Other calls that touch the cache (reset, the
 * KV-cache files) run between steps. base may be any handle of the context,
 * a sequence too. Codes: NOT_INITIALIZED (NULL base),
 * INVALID_ARGUMENT (stale base, NULL out_handle), BUSY (every sequence of the
 * context is held; the log line names n_seq_max; or a call from base's own
 * callback), NOT_SUPPORTED (a plugin without sequences).
 * llama_cpp: a KV-cache file saved from a context of several sequences holds
 * one sequence's state and loads into any handle on a context of as many
 * sequences of the same model; a file of a one-sequence context's whole
 * state loads only into such a context (else INVALID_MODEL_FORMAT). */
KAVIO_API int32_t kavio_llm_create_sequence(kavio_LLM* base, kavio_LLM** out_handle);

/* Generates text, streaming it to input->on_token. output->text is malloc'd
 * (free with kavio_free). Codes: INVALID_ARGUMENT, NOT_INITIALIZED, the
 * backend's codes (TOKENIZE, CONTEXT_LENGTH_EXCEEDED, GENERATION, ...).
 * A prompt of more tokens than the context holds (n_ctx, or n_ctx / n_seq_max
 * as llama.cpp rounds it when n_seq_max > 1) is refused with
 * CONTEXT_LENGTH_EXCEEDED before anything is evaluated, whatever n_batch is;
 * a context shift only makes room for generated tokens (finish reason
 * "context_length" when a model cannot shift). */
KAVIO_API int32_t kavio_llm_generate(kavio_LLM* handle, const kavio_LlmGenerateInput* input,
                                     kavio_LlmGenerateOutput* output);

/* Renders chat messages through the model's chat template; output->prompt is
 * malloc'd (free with kavio_free). llama_cpp: a template llama.cpp's built-in
 * chat formats recognise renders through them (tools ignored); any other
 * template is rendered with llama.cpp's Jinja engine, parsed at its first use
 * and kept, given messages (role, content), add_generation_prompt, bos_token
 * and eos_token; when tokenizing adds BOS (EOS), a leading BOS (trailing EOS)
 * text is dropped from that rendering so the prompt does not get it twice.
 * Codes: NOT_SUPPORTED when neither can use the template (the engine's
 * message in the log and the last error), and for a Jinja template larger
 * than 1 MiB, with a tag of more than 4096 tokens, or with blocks (if, elif,
 * for, macro, call, filter, set) and brackets nested deeper than 128 levels,
 * and for a rendering that calls range() for more than 1048576 values, whose
 * loops and macro calls take more than 33554432 units of work (each item of
 * a loop and each macro call costs the names the template binds plus twice
 * its tokens plus 32), that nests macro calls deeper than 32 MiB of stack,
 * whose strings and lists would take more than 64 MiB plus 8 bytes per byte
 * of the messages' roles and text in all (checked where they grow: *, +, ~,
 * join, replace, indent, tojson and every filter and call; the engine keeps
 * 48 bytes per part of a string besides its text), or that uses more than
 * 4 seconds of CPU time (checked at every loop item, macro call and growth);
 * INVALID_ARGUMENT when the template raises an exception for these messages
 * (raise_exception; its message is logged); PROMPT_TOO_LONG when the
 * rendering exceeds 64 MiB. Each refusal names its limit in the log and the
 * last error. */
KAVIO_API int32_t kavio_llm_apply_chat_template(kavio_LLM* handle,
                                                const kavio_LlmApplyChatTemplateInput* input,
                                                kavio_LlmApplyChatTemplateOutput* output);

/* Restores the KV cache from a state file; output may be NULL.
 * INVALID_MODEL_FORMAT, with the cache kept, when the path names no readable
 * regular file (a FIFO is never opened). */
KAVIO_API int32_t kavio_llm_load_kv_cache(kavio_LLM* handle, const kavio_KvCacheLoadInput* input,
                                          kavio_KvCacheLoadOutput* output);

/* Writes the KV cache to a state file; output may be NULL. The state is
 * written to a temporary file in the same directory and renamed over the old
 * file only when complete: a failed save leaves the old file as it was. */
KAVIO_API int32_t kavio_llm_save_kv_cache(kavio_LLM* handle, const kavio_KvCacheSaveInput* input,
                                          kavio_KvCacheSaveOutput* output);

/* Vocabulary facts of the model; PARAMETER_NOT_SUPPORTED when the backend
 * cannot tell. */
KAVIO_API int32_t kavio_llm_get_model_info(kavio_LLM* handle, kavio_LlmModelInfo* info);

/* Memory figures; resident_bytes is always filled, whatever the status. */
KAVIO_API int32_t kavio_llm_get_runtime_stats(kavio_LLM* handle, kavio_LlmRuntimeStats* stats);

/* Drops the conversation state; the model stays loaded. */
KAVIO_API int32_t kavio_llm_reset(kavio_LLM* handle);

/* ------------------------------------------------------------------------ */
/* Logit bias                                                               */
/* ------------------------------------------------------------------------ */

/* One token's bias (8 bytes). */
typedef struct kavio_LogitBias {
    int32_t token; /* an id of the model's vocabulary */
    float bias;    /* added to the token's logit before sampling; finite,
                      -100..100 (-100 all but bans the token, 100 all but
                      forces it) */
} kavio_LogitBias;

/* The logit biases of a handle's generations (16 bytes). */
typedef struct kavio_LogitBiasInput {
    const kavio_LogitBias* entries; /* required when count > 0 */
    int32_t count;                  /* 0..4096; 0 removes the biases */
} kavio_LogitBiasInput;

/* Sets the logit biases that every later generate on the handle applies,
 * until the next call replaces them (count 0 removes them); kavio_llm_reset
 * keeps them. They act on the logits before the other samplers (grammar,
 * penalties, greedy or the sampling chain); a token given twice gets both
 * biases. A count outside 0..4096, NULL entries with count > 0, and a bias
 * that is not finite or outside -100..100 are INVALID_ARGUMENT with a log
 * line naming the entry, before the handle is looked up; a token outside the
 * vocabulary is INVALID_ARGUMENT with a log line naming its index and value,
 * and the biases set before stay. Codes: INVALID_ARGUMENT, NOT_INITIALIZED,
 * NOT_SUPPORTED (a plugin built before this call existed). */
KAVIO_API int32_t kavio_llm_set_logit_bias(kavio_LLM* handle, const kavio_LogitBiasInput* input);

/* ------------------------------------------------------------------------ */
/* Tokenization                                                             */
/* ------------------------------------------------------------------------ */

/* Flags of a tokenize call. */
#define KAVIO_TOKENIZE_ADD_SPECIAL 0x1u   /* add BOS/CLS/SEP/EOS as the vocabulary prescribes */
#define KAVIO_TOKENIZE_PARSE_SPECIAL 0x2u /* special-token text (e.g. "<s>") becomes its token */

/* Text to split into the model's tokens (16 bytes). */
typedef struct kavio_TokenizeInput {
    const char* text; /* required (non-NULL; "" gives no tokens, or only the
                         special ones); <= 64 MiB (67108864 bytes), else
                         INVALID_ARGUMENT before anything is tokenized */
    uint32_t flags;   /* KAVIO_TOKENIZE_* bits; any other bit is
                         INVALID_ARGUMENT */
} kavio_TokenizeInput;

/* The model's token ids (16 bytes); token_ids is malloc'd (free with
 * kavio_free), NULL when token_count is 0. */
typedef struct kavio_TokenizeOutput {
    int32_t* token_ids;
    int32_t token_count;
} kavio_TokenizeOutput;

/* Flags of a detokenize call. */
#define KAVIO_DETOKENIZE_RENDER_SPECIAL 0x1u /* render special tokens' text; else dropped */

/* Token ids to turn back into text (16 bytes). */
typedef struct kavio_DetokenizeInput {
    const int32_t* token_ids; /* required when token_count > 0 */
    int32_t token_count;      /* >= 0, <= 16777216 (16 Mi), else
                                 INVALID_ARGUMENT before any id is read */
    uint32_t flags;           /* KAVIO_DETOKENIZE_* bits; any other bit is
                                 INVALID_ARGUMENT */
} kavio_DetokenizeInput;

/* Text of the ids (8 bytes); malloc'd (free with kavio_free). It follows the
 * rule of generated text (see kavio_TokenCallback): valid UTF-8 without NUL
 * bytes, each maximal ill-formed subsequence of the model's bytes (also an
 * incomplete character at the end) read as U+FFFD; "" for no ids. */
typedef struct kavio_DetokenizeOutput {
    char* text;
} kavio_DetokenizeOutput;

/* Splits text into the model's tokens exactly as kavio_llm_generate
 * tokenizes a prompt when flags are ADD_SPECIAL | PARSE_SPECIAL (then
 * token_count is the generation's prompt_tokens for that prompt on a fresh
 * handle); the ids feed kavio_LlmGenerateInput.tokens directly. Does not
 * touch the KV cache. Codes: INVALID_ARGUMENT, NOT_INITIALIZED, TOKENIZE,
 * NOT_SUPPORTED (a plugin built before this call existed). */
KAVIO_API int32_t kavio_llm_tokenize(kavio_LLM* handle, const kavio_TokenizeInput* input,
                                     kavio_TokenizeOutput* output);

/* Turns token ids into text; output->text is malloc'd (free with
 * kavio_free). Special tokens (BOS, EOS, control tokens) are dropped unless
 * RENDER_SPECIAL is set. An id outside the vocabulary is INVALID_ARGUMENT with
 * a log line naming its index and value. Does not touch the KV cache. Codes
 * as kavio_llm_tokenize. */
KAVIO_API int32_t kavio_llm_detokenize(kavio_LLM* handle, const kavio_DetokenizeInput* input,
                                       kavio_DetokenizeOutput* output);

/* ------------------------------------------------------------------------ */
/* Chat with tools, reasoning and log-probabilities (LLM and VLM)           */
/* ------------------------------------------------------------------------ */

/* How a chat treats the model's reasoning (kavio_ChatInput.reasoning). */
#define KAVIO_REASONING_SEPARATE 0 /* reasoning goes to reasoning_content */
#define KAVIO_REASONING_INLINE 1   /* reasoning stays in content, as written */
#define KAVIO_REASONING_DISABLED 2 /* the template is asked not to reason
                                      (enable_thinking false), as SEPARATE
                                      otherwise */

/* Most alternatives per generated token (kavio_ChatInput.top_logprobs). */
#define KAVIO_MAX_TOP_LOGPROBS 20

/* One token and its log-probability (32 bytes). */
typedef struct kavio_TokenLogprob {
    const char* text;     /* the token's text as valid UTF-8 (ill-formed
                             bytes read as U+FFFD) */
    const uint8_t* bytes; /* the token's own bytes (part of a character when
                             the token is) */
    int32_t byte_count;
    int32_t token;        /* id in the model's vocabulary */
    float logprob;        /* natural log of the token's probability under
                             the model's raw logits at that step (log_softmax,
                             before any sampler, grammar or temperature) */
} kavio_TokenLogprob;

/* One generated token with its most likely alternatives (48 bytes). */
typedef struct kavio_TokenLogprobs {
    kavio_TokenLogprob chosen;      /* the token that was generated */
    const kavio_TokenLogprob* top;  /* top_count alternatives, most likely
                                       first (ties: lower id first); may
                                       include the chosen token */
    int32_t top_count;              /* the request's top_logprobs (fewer only
                                       when the vocabulary is smaller) */
} kavio_TokenLogprobs;

/* A call of a tool that the model made (24 bytes). */
typedef struct kavio_ChatToolCall {
    const char* id;        /* the model's id when it wrote one before the
                              call was first reported, else 9 random
                              letters and digits (the form the strictest
                              templates, Mistral's, take back) */
    const char* name;      /* the function's name */
    const char* arguments; /* JSON text of the arguments */
} kavio_ChatToolCall;

/* What a streamed chat adds in one step (56 bytes). Texts are never NULL
 * ("" when nothing); each holds whole UTF-8 characters, and the deltas of a
 * call add up to exactly its output record. */
typedef struct kavio_ChatDelta {
    const char* content;           /* more of the answer */
    const char* reasoning_content; /* more of the reasoning */
    const char* tool_call_id;      /* set on a call's first delta */
    const char* tool_name;         /* set on a call's first delta (the whole
                                      name, never a part) */
    const char* tool_arguments;    /* more of the call's arguments text */
    int32_t tool_call_index;       /* the call the three fields above belong
                                      to (0, 1, ...), -1 when none */
    int32_t logprob_count;         /* tokens generated since the last delta */
    const kavio_TokenLogprobs* logprobs; /* their log-probabilities (when
                                            requested), valid only during the
                                            callback */
} kavio_ChatDelta;

/* Receives each delta of a streamed chat on the calling thread, the record
 * valid only during the call. Return false to stop generation (finish
 * reason "user"). */
typedef bool (*kavio_ChatDeltaCallback)(const kavio_ChatDelta* delta, void* user_data);

/* A chat request (72 bytes). Exactly one of messages and prompt is given. */
typedef struct kavio_ChatInput {
    /* JSON text: an array of messages as OpenAI-style clients send them:
       role "system", "developer" (read as system), "user", "assistant" or
       "tool"; content a string, null, or an array of parts ("text" with
       "text"; on a VLM also "image_url" and "input_audio", which stand for
       the files of config->image_paths and config->audio_paths in order, as
       kavio_vlm_apply_chat_template takes them); an assistant's
       "tool_calls" ([{"id", "type": "function", "function": {"name",
       "arguments"}}]) and "reasoning_content"; a tool's "tool_call_id" and
       "name". At most 32 MiB (33554432 bytes), nested at most 64 levels,
       at most 65536 messages. */
    const char* messages;
    /* Instead of messages: a prompt used as it is (no template, no parsing:
       all of the text is content), as kavio_llm_generate takes it; at most
       64 MiB. tools must not be given then. */
    const char* prompt;
    /* JSON text: an array of tools ([{"type": "function", "function":
       {"name", "description", "parameters": JSON Schema}}]); NULL or "" =
       none. At most 4 MiB (4194304 bytes) and 128 tools; each "parameters"
       keeps the JSON Schema limits of kavio_SamplerConfig, and the grammar
       made for the tools keeps the grammar limits. */
    const char* tools;
    /* NULL or "" = "auto"; "auto", "none", "required", or the JSON text of
       {"type": "function", "function": {"name": NAME}} (the model must call
       that function); at most 4096 bytes. With "required" or a named
       function the output is constrained to valid calls from the first
       token; with "auto" the template's grammar is applied from the moment
       the model starts a call (its triggers). Either way the arguments parse
       as JSON and match the function's "parameters". */
    const char* tool_choice;
    /* Stop strings, limits and sampling as for generation (NULL = defaults).
       A grammar source of the sampler (grammar, grammar_path, json_mode,
       json_schema) constrains the model's whole output from its first token
       as in generation, and cannot be combined with tools unless tool_choice
       is "none". On a VLM the media files and the VLM's rules of
       kavio_GenerationConfig. */
    const kavio_GenerationConfig* config;
    kavio_ChatDeltaCallback on_delta; /* NULL = no streaming */
    void* user_data;                  /* handed to on_delta */
    int32_t reasoning;                /* KAVIO_REASONING_* */
    int32_t top_logprobs;             /* alternatives per token, 0..20 */
    bool parallel_tool_calls;         /* allow more than one call per answer */
    bool logprobs; /* report each generated token's log-probability (also
                      when top_logprobs > 0) */
} kavio_ChatInput;

/* The assistant's answer (136 bytes). The runtime zeroes it first; on
 * failure every pointer stays NULL. content and reasoning_content are
 * malloc'd ("" when empty); tool_calls and logprobs are each one malloc'd
 * block holding the array and everything it points to: free each of the
 * four with kavio_free (generation.text too). */
typedef struct kavio_ChatOutput {
    char* content;
    char* reasoning_content; /* without the whitespace around it */
    kavio_ChatToolCall* tool_calls; /* NULL when tool_call_count is 0 */
    int32_t tool_call_count;
    int32_t logprob_count;          /* one per generated token when requested */
    kavio_TokenLogprobs* logprobs;  /* NULL when logprob_count is 0 */
    /* "tool_calls" when calls were made and the model ended its turn (end of
       generation or a stop string), else generation.finish_reason; static */
    const char* finish_reason;
    /* The generation as kavio_llm_generate reports it: text is the model's
       raw output (the rendered prompt's continuation, with the template's
       markers), with counts, timings and its own finish reason. */
    kavio_LlmGenerateOutput generation;
} kavio_ChatOutput;

/* Renders the messages (with tools, tool_choice and the reasoning setting)
 * through the model's own chat template as llama.cpp's Jinja chat support
 * does (the same engine, work and size limits as
 * kavio_llm_apply_chat_template; the chat code renders a template many times
 * to learn its format, and the work limit counts those renderings
 * together), generates under the grammar and triggers
 * the template's family defines, and parses the output into content,
 * reasoning and tool calls, streaming deltas as they are parsed. The
 * conversation continues in the KV cache as with kavio_llm_generate (the
 * rendered prompt is generated from, prefix reuse included). A template the
 * Jinja engine cannot use renders without tools through
 * kavio_llm_apply_chat_template's path; with tools it is NOT_SUPPORTED
 * with a log line naming the template's source. An output that does not
 * match the template's format stays content. Codes: INVALID_ARGUMENT (a
 * limit above, with a log line naming it; malformed JSON; an unknown
 * tool_choice or function), NOT_SUPPORTED (also a plugin built before this
 * call existed), and the codes of kavio_llm_generate. */
KAVIO_API int32_t kavio_llm_chat(kavio_LLM* handle, const kavio_ChatInput* input,
                                 kavio_ChatOutput* output);

/* ------------------------------------------------------------------------ */
/* Embedding records                                                        */
/* ------------------------------------------------------------------------ */

/* How token vectors become one vector per row. */
typedef enum kavio_EmbeddingPooling {
    KAVIO_EMBEDDING_POOLING_DEFAULT = 0, /* what the model prescribes */
    KAVIO_EMBEDDING_POOLING_CLS = 1,
    KAVIO_EMBEDDING_POOLING_MEAN = 2,
    KAVIO_EMBEDDING_POOLING_LAST = 3
} kavio_EmbeddingPooling;

/* How to load an embedding or reranking model (40 bytes). */
typedef struct kavio_EmbeddingCreateInput {
    const char* model_path;  /* required; llama_cpp checks it as
                                kavio_LlmCreateInput.model_path, and refuses
                                encoder-decoder models */
    const char* plugin_id;   /* required */
    const char* device;      /* NULL/"" = default, "cpu", or a device name */
    uint32_t pooling;        /* a kavio_EmbeddingPooling, 0..3 */
    bool normalize;          /* scale every vector to unit length */
    const char* output_name; /* named graph output; NULL/"" = the usual one */
} kavio_EmbeddingCreateInput;

/* A batch of tokenized rows (32 bytes). */
typedef struct kavio_EmbeddingEncodeInput {
    const int64_t* input_ids;      /* batch_size x seq_len, row-major; required */
    const int64_t* attention_mask; /* same shape; 0 drops a token; NULL keeps all */
    const void* reserved;          /* set to zero */
    int32_t batch_size;            /* >= 1 */
    int32_t seq_len;               /* >= 1 */
} kavio_EmbeddingEncodeInput;

/* One vector per row (16 bytes); embeddings is malloc'd (free with
 * kavio_free). */
typedef struct kavio_EmbeddingEncodeOutput {
    float* embeddings;
    int32_t batch_size;
    int32_t embedding_dim;
} kavio_EmbeddingEncodeOutput;

/* One query against many documents (24 bytes). */
typedef struct kavio_EmbeddingRerankInput {
    const char* query;             /* required */
    const char* const* documents;  /* document_count entries, each given */
    int32_t document_count;        /* >= 1 */
} kavio_EmbeddingRerankInput;

/* Raw scores in input order (16 bytes); scores is malloc'd (free with
 * kavio_free). */
typedef struct kavio_EmbeddingRerankOutput {
    float* scores;
    int32_t score_count;
} kavio_EmbeddingRerankOutput;

/* Memory figures of an embedding handle (32 bytes); -1 = unknown. */
typedef struct kavio_EmbeddingRuntimeStats {
    int64_t model_bytes;   /* llama_cpp: the weights of the model, which
                              handles of the same file and settings share
                              (see kavio_llm_create): add it once per model */
    int64_t context_bytes; /* llama_cpp: -1 */
    int64_t resident_bytes; /* whole process, written by the runtime */
    const char* device;     /* owned by the backend */
} kavio_EmbeddingRuntimeStats;

/* ------------------------------------------------------------------------ */
/* Embedding entry points                                                   */
/* ------------------------------------------------------------------------ */

/* Loads an embedding or reranking model; *out_handle is set to NULL first.
 * Codes and model sharing as kavio_llm_create. */
KAVIO_API int32_t kavio_embedding_create(const kavio_EmbeddingCreateInput* input,
                                         kavio_Embedding** out_handle);

/* Unloads the model and invalidates the handle; with calls still running
 * inside it, cancels them and unloads the model when the last returns (the
 * destroy rule, see "Handles"). Codes as kavio_llm_destroy. */
KAVIO_API int32_t kavio_embedding_destroy(kavio_Embedding* handle);

/* Turns token rows into vectors. Codes: INVALID_ARGUMENT, NOT_INITIALIZED,
 * EMBEDDING and the backend's codes. */
KAVIO_API int32_t kavio_embedding_encode(kavio_Embedding* handle,
                                         const kavio_EmbeddingEncodeInput* input,
                                         kavio_EmbeddingEncodeOutput* output);

/* Scores documents against a query; PARAMETER_NOT_SUPPORTED when the backend
 * cannot rerank. A query-document pair (as the model's rerank template puts
 * them together) of more than 64 bytes per token of the model's trained
 * context is refused with INVALID_ARGUMENT before it is tokenized. */
KAVIO_API int32_t kavio_embedding_rerank(kavio_Embedding* handle,
                                         const kavio_EmbeddingRerankInput* input,
                                         kavio_EmbeddingRerankOutput* output);

/* Splits text into the embedding model's tokens (records as
 * kavio_llm_tokenize); with ADD_SPECIAL the ids are a row for
 * kavio_embedding_encode as kavio_embedding_encode_text makes it (the caller
 * widens them to int64_t). Codes: INVALID_ARGUMENT, NOT_INITIALIZED,
 * TOKENIZE, NOT_SUPPORTED (a plugin built before this call existed). */
KAVIO_API int32_t kavio_embedding_tokenize(kavio_Embedding* handle,
                                           const kavio_TokenizeInput* input,
                                           kavio_TokenizeOutput* output);

/* A batch of texts to embed (16 bytes). */
typedef struct kavio_EmbeddingEncodeTextInput {
    const char* const* texts; /* text_count entries, each non-NULL ("" allowed)
                                 and <= 64 MiB (67108864 bytes) */
    int32_t text_count;       /* >= 1, <= 65536 */
} kavio_EmbeddingEncodeTextInput;

/* Embeds texts: each text is tokenized as kavio_embedding_tokenize with
 * KAVIO_TOKENIZE_ADD_SPECIAL (special-token text in it stays text), and the
 * rows then take exactly the path of kavio_embedding_encode (same pooling,
 * normalization and row independence): the vectors equal those of
 * kavio_embedding_encode on the tokenized rows. Output: the existing
 * kavio_EmbeddingEncodeOutput, one vector per text in input order. A text or
 * count over its limit is INVALID_ARGUMENT with a log line naming the limit,
 * before anything is tokenized; llama_cpp refuses a text of more tokens than
 * the model's trained context (or none) with INVALID_ARGUMENT and a log line
 * naming the text's index, before any inference. Codes: INVALID_ARGUMENT,
 * NOT_INITIALIZED, EMBEDDING, TOKENIZE, NOT_SUPPORTED (a plugin built before
 * this call existed) and the backend's codes. */
KAVIO_API int32_t kavio_embedding_encode_text(kavio_Embedding* handle,
                                              const kavio_EmbeddingEncodeTextInput* input,
                                              kavio_EmbeddingEncodeOutput* output);

/* Memory figures; resident_bytes is always filled, whatever the status. */
KAVIO_API int32_t kavio_embedding_get_runtime_stats(kavio_Embedding* handle,
                                                    kavio_EmbeddingRuntimeStats* stats);

/* ------------------------------------------------------------------------ */
/* Generation from text plus images and audio (VLM) records                 */
/* ------------------------------------------------------------------------ */

/* How to load a language model with its projector (88 bytes). */
typedef struct kavio_VlmCreateInput {
    const char* model_path;  /* required (checked by the backend; llama_cpp
                                as kavio_LlmCreateInput.model_path) */
    const char* mmproj_path; /* projector file; required (backend) */
    int32_t n_ctx;           /* of the language model, as kavio_LlmCreateInput */
    int32_t n_threads;       /* as kavio_LlmCreateInput.n_threads */
    int32_t n_threads_batch; /* as kavio_LlmCreateInput.n_threads_batch */
    int32_t n_batch;
    int32_t n_ubatch;
    int32_t n_seq_max;     /* as kavio_LlmCreateInput.n_seq_max, with
                              kavio_vlm_create_sequence */
    int32_t n_gpu_layers; /* >= -1 */
    const char* chat_template_path;
    const char* chat_template;
    const void* reserved;  /* read by nobody */
    const char* plugin_id; /* required */
    const char* device;
} kavio_VlmCreateInput;

/* A multimodal generation request (32 bytes). Media files come in
 * config->image_paths and config->audio_paths. llama_cpp reads each file's
 * header before it decodes any and refuses a file larger than 2 GiB
 * (IMAGE_LOAD / AUDIO_LOAD), an image of more than 64 Mi pixels (8192 x 8192;
 * IMAGE_LOAD), a clip longer than an hour (AUDIO_LOAD) or with a sample rate
 * below 4000 Hz (UNSUPPORTED_AUDIO_FORMAT); media are decoded one at a time. */
typedef struct kavio_VlmGenerateInput {
    const char* prompt; /* with media markers; required */
    const kavio_GenerationConfig* config;
    kavio_TokenCallback on_token;
    void* user_data;
} kavio_VlmGenerateInput;

/* Result of a multimodal generation (88 bytes); fields as
 * kavio_LlmGenerateOutput, prompt_tokens also counting media tokens. */
typedef struct kavio_VlmGenerateOutput {
    char* text;
    int64_t time_to_first_token_us;
    int64_t prompt_time_us;
    int64_t decode_time_us;
    int64_t prompt_tokens;
    int64_t generated_tokens;
    int64_t decode_steps;
    double prompt_tokens_per_second;
    double decode_tokens_per_second;
    double mean_step_us;
    const char* finish_reason;
} kavio_VlmGenerateOutput;

/* One part of a message (16 bytes): "text", "image", "image_url", "audio" or
 * "input_audio". */
typedef struct kavio_VlmContentPart {
    const char* type;  /* required */
    const char* value; /* the text for "text" */
} kavio_VlmContentPart;

/* One typed chat message (24 bytes). */
typedef struct kavio_VlmChatMessage {
    const char* role; /* NULL = "user" */
    const kavio_VlmContentPart* contents; /* required when content_count > 0 */
    int64_t content_count;                /* >= 0 */
} kavio_VlmChatMessage;

/* Typed chat messages to render (32 bytes). */
typedef struct kavio_VlmApplyChatTemplateInput {
    const kavio_VlmChatMessage* messages; /* required when message_count > 0 */
    int32_t message_count;                /* >= 0 */
    const char* tools;
    bool reserved;
    bool grounding;
} kavio_VlmApplyChatTemplateInput;

/* Rendered prompt with media markers (malloc'd; free with kavio_free). */
typedef struct kavio_VlmApplyChatTemplateOutput {
    char* prompt;
} kavio_VlmApplyChatTemplateOutput;

/* What the loaded projector accepts (2 bytes). */
typedef struct kavio_VlmCapabilities {
    bool supports_vision;
    bool supports_audio;
} kavio_VlmCapabilities;

/* Memory figures of a VLM handle (40 bytes); as kavio_LlmRuntimeStats.
 * llama_cpp: model_bytes counts the language model only, not the projector. */
typedef struct kavio_VlmRuntimeStats {
    int64_t model_bytes;
    int64_t context_bytes;
    int64_t spare_metric;
    int64_t resident_bytes;
    const char* device;
} kavio_VlmRuntimeStats;

/* ------------------------------------------------------------------------ */
/* VLM entry points                                                         */
/* ------------------------------------------------------------------------ */

/* Loads a model and its projector; *out_handle is set to NULL first. A
 * projector the backend's library would abort on (a key of another type than
 * it reads, shapes its encoder cannot take, tensors it uses but the file
 * lacks) is refused with KAVIO_ERROR_INVALID_MODEL_FORMAT. llama_cpp: the
 * language model is shared as kavio_llm_create says, and VLM handles on one
 * such model with the same projector file, threads and device share the
 * projector too (their image and audio encodes then run one at a time). */
KAVIO_API int32_t kavio_vlm_create(const kavio_VlmCreateInput* input, kavio_VLM** out_handle);

/* Unloads the model and its projector and invalidates the handle; with calls
 * still running inside it, cancels them and unloads the model when the last
 * returns (the destroy rule, see "Handles"). Codes as kavio_llm_destroy. */
KAVIO_API int32_t kavio_vlm_destroy(kavio_VLM* handle);

/* Opens another handle on base's context as kavio_llm_create_sequence does,
 * with the same codes and rules: a free sequence of the context's n_seq_max,
 * sharing the context's memory, the model and the projector; generate, chat,
 * cancel, reset, logit biases and statistics work on its own sequence (each
 * generation starts from that sequence emptied), and the context goes with
 * the last handle on it, so base may be destroyed while the others work on.
 * Generated tokens and a prompt's text are decoded in steps with the other
 * handles' as kavio_llm_create_sequence says; each image or audio clip of a
 * prompt is encoded and evaluated between two steps. */
KAVIO_API int32_t kavio_vlm_create_sequence(kavio_VLM* base, kavio_VLM** out_handle);

/* Generates text from the prompt and the media files, streaming it to
 * input->on_token; output->text is malloc'd (free with kavio_free). A prompt
 * whose text and media tokens outnumber the context's cells (n_ctx, or
 * n_ctx / n_seq_max as llama.cpp rounds it) is refused with
 * CONTEXT_LENGTH_EXCEEDED before anything is evaluated; generation that fills
 * the context ends with finish reason "context_length". */
KAVIO_API int32_t kavio_vlm_generate(kavio_VLM* handle, const kavio_VlmGenerateInput* input,
                                     kavio_VlmGenerateOutput* output);

/* Whether the projector takes images and audio; both false on failure. */
KAVIO_API int32_t kavio_vlm_get_capabilities(kavio_VLM* handle, kavio_VlmCapabilities* caps);

/* Renders typed messages into a prompt with media markers; output->prompt is
 * malloc'd (free with kavio_free). Each message's parts become one text with
 * a typed marker per image or audio part, rendered with add_generation_prompt
 * as kavio_llm_apply_chat_template renders (built-in formats, else the Jinja
 * engine, with the same codes and limits), so the markers appear the same
 * through either. */
KAVIO_API int32_t kavio_vlm_apply_chat_template(kavio_VLM* handle,
                                                const kavio_VlmApplyChatTemplateInput* input,
                                                kavio_VlmApplyChatTemplateOutput* output);

/* A chat as kavio_llm_chat, on a VLM: image_url and input_audio parts of
 * the messages take config->image_paths and config->audio_paths in order
 * (their URLs are not read), and every call starts from an empty context as
 * kavio_vlm_generate does. generation is filled as kavio_VlmGenerateOutput
 * would be. */
KAVIO_API int32_t kavio_vlm_chat(kavio_VLM* handle, const kavio_ChatInput* input,
                                 kavio_ChatOutput* output);

/* Memory figures; resident_bytes is always filled, whatever the status. */
KAVIO_API int32_t kavio_vlm_get_runtime_stats(kavio_VLM* handle, kavio_VlmRuntimeStats* stats);

/* Drops the conversation state; the model stays loaded. */
KAVIO_API int32_t kavio_vlm_reset(kavio_VLM* handle);

/* As kavio_llm_set_logit_bias, for the generations of a VLM handle. */
KAVIO_API int32_t kavio_vlm_set_logit_bias(kavio_VLM* handle, const kavio_LogitBiasInput* input);

/* ------------------------------------------------------------------------ */
/* Cancellation and progress                                                */
/* ------------------------------------------------------------------------ */

/* Stops the call running on the handle, from any thread (not from a signal
 * handler: it takes the handle registry's lock for an instant; a program that
 * wants Ctrl-C to cancel lets its handler wake a thread that calls this). It
 * never waits for the running call and never takes the handle's own lock.
 * A generate stops inside the micro-batch of prompt evaluation it is in (that
 * micro-batch is dropped from the cache, the ones before it stay cached and
 * are reused by the next call) or before its next token, and then returns as
 * if the token callback had returned false: KAVIO_OK, finish reason "user",
 * the text streamed so far. An embedding encode or rerank stops before its
 * next pass and fails with KAVIO_ERROR_CANCELLED. A cancel that arrives when
 * no call runs on the handle is forgotten: it never stops a later call.
 * Allowed from the handle's own token callback and progress hook. Safe
 * against a concurrent destroy: a handle destroyed before or during the
 * cancel gives INVALID_ARGUMENT and touches no freed memory. Codes: KAVIO_OK
 * (also when nothing was running), NOT_INITIALIZED (NULL handle),
 * INVALID_ARGUMENT (stale handle), NOT_SUPPORTED (the plugin cannot cancel). */
KAVIO_API int32_t kavio_llm_cancel(kavio_LLM* handle);
KAVIO_API int32_t kavio_vlm_cancel(kavio_VLM* handle);
KAVIO_API int32_t kavio_embedding_cancel(kavio_Embedding* handle);

/* What a progress report is about. */
typedef enum kavio_ProgressKind {
    KAVIO_PROGRESS_MODEL_LOAD = 1, /* a create loading weights; done/total in
                                      thousandths of the model's data */
    KAVIO_PROGRESS_PROMPT = 2,     /* a generate evaluating its prompt; tokens
                                      evaluated / tokens to evaluate (tokens
                                      reused from the cache not counted) */
    KAVIO_PROGRESS_EMBEDDING = 3   /* an encode or rerank; rows done / rows */
} kavio_ProgressKind;

/* A progress hook. kind is a kavio_ProgressKind; handle is the handle the
 * operation runs on (kavio_LLM*, kavio_VLM* or kavio_Embedding* as the kind
 * and call tell), NULL during a create; 0 <= done <= total, done never
 * decreases within one operation. Called on the thread that made the call:
 * once after the first step (done > 0), then at most every 250 ms per
 * operation, and once at the end with done == total (not after a failure or
 * a cancel). Return false to cancel the
 * operation as kavio_*_cancel would; a create cancelled this way fails with
 * KAVIO_ERROR_CANCELLED and keeps nothing. Runs inside the reporting call:
 * which calls it may make is the callback rule (see "Handles"). */
typedef bool (*kavio_ProgressFn)(void* user_data, int32_t kind, const void* handle, int64_t done,
                                 int64_t total);

/* Installs the process-wide progress hook and its user_data; NULL (the
 * default) reports nothing and costs nothing. An operation already running
 * keeps the hook it started with. Works before kavio_init. Returns 0. */
KAVIO_API int32_t kavio_set_progress(kavio_ProgressFn hook, void* user_data);

/* ------------------------------------------------------------------------ */
/* Plugins and devices                                                      */
/* ------------------------------------------------------------------------ */

struct kavio_PluginTable;

/* The registered plugin ids in ascending byte order (16 bytes). plugin_ids is
 * one malloc'd block holding the pointers and the texts: free it once with
 * kavio_free. NULL when there are no plugins. */
typedef struct kavio_PluginList {
    char** plugin_ids;
    int32_t plugin_count;
} kavio_PluginList;

/* Which plugin to ask for its devices (8 bytes). */
typedef struct kavio_GetDeviceListInput {
    const char* plugin_id; /* non-NULL */
} kavio_GetDeviceListInput;

/* A plugin's devices (24 bytes). Both arrays are calloc'd by the plugin: free
 * each with kavio_free. The texts stay owned by the plugin. */
typedef struct kavio_GetDeviceListOutput {
    const char** device_names;
    const char** device_descriptions;
    int32_t device_count;
} kavio_GetDeviceListOutput;

/* A device alias to turn into create settings (24 bytes). */
typedef struct kavio_ResolveDeviceInput {
    const char* plugin_id; /* non-NULL */
    const char* alias;     /* "cpu", "gpu", "npu", "hybrid", "auto"; NULL = "" */
    int32_t n_gpu_layers;  /* passed through unless the alias forces a value */
} kavio_ResolveDeviceInput;

/* Create settings for an alias (24 bytes). device and note are strdup'd: free
 * each with kavio_free. */
typedef struct kavio_ResolveDeviceOutput {
    char* device; /* NULL = the backend's default device */
    int32_t n_gpu_layers;
    char* note;   /* explanation of a fallback, or NULL */
} kavio_ResolveDeviceOutput;

/* Registers a plugin linked into the host (replaces one with the same id).
 * Needs no kavio_init. Codes: INVALID_ARGUMENT (NULL function),
 * INVALID_PLUGIN (empty id), BUSY (the plugin it would replace has model
 * handles open or being created; nothing changes: destroy them first). */
KAVIO_API int32_t kavio_register_plugin(const char* (*id_fn)(void),
                                        struct kavio_PluginTable* (*open_fn)(void));

/* Lists the registered plugins. Codes: INVALID_ARGUMENT, OUT_OF_MEMORY. */
KAVIO_API int32_t kavio_get_plugin_list(kavio_PluginList* out);

/* Version text of a plugin, owned by the plugin until kavio_deinit; NULL when
 * plugin_id is NULL, or the plugin is unknown or fails to load (the log and
 * the last error say which). */
KAVIO_API const char* kavio_get_plugin_version(const char* plugin_id);

/* Bit set of the model kinds a plugin offers (KAVIO_MODALITY_* of
 * kavio/plugin.h). Codes: INVALID_ARGUMENT, INVALID_PLUGIN, PLUGIN_LOAD. */
KAVIO_API int32_t kavio_get_plugin_modalities(const char* plugin_id, uint32_t* out);

/* The devices a plugin can run on. Codes: INVALID_ARGUMENT, INVALID_PLUGIN,
 * PLUGIN_LOAD, or the plugin's own. */
KAVIO_API int32_t kavio_get_device_list(const kavio_GetDeviceListInput* in,
                                        kavio_GetDeviceListOutput* out);

/* Turns a device alias into create settings. Codes: INVALID_ARGUMENT,
 * UNKNOWN_DEVICE. */
KAVIO_API int32_t kavio_resolve_device(const kavio_ResolveDeviceInput* in,
                                       kavio_ResolveDeviceOutput* out);

#ifdef __cplusplus
}
#endif

#endif /* KAVIO_KAVIO_H */
