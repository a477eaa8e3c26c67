"""``python -m kavio``: generate text from a prompt, as ``kavio generate`` does.

    python -m kavio [generate] -m MODEL (-p TEXT | -f FILE) [options]

The text goes to standard output as it is generated; timings and errors go to
standard error. Exit codes: 0, 1 for a failure, 2 for a mistake on the
command line, 130 when Ctrl-C stopped the generation.
"""
from __future__ import annotations

import argparse
import logging
import sys
from typing import List, Optional

import kavio

EXIT_FAILURE = 1
EXIT_INTERRUPTED = 130
LOG_LEVELS = {"trace": 5, "debug": logging.DEBUG, "info": logging.INFO, "warn": logging.WARNING,
              "error": logging.ERROR, "none": logging.CRITICAL + 1}


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m kavio", description=(
        "Generates text from a prompt, streaming it to stdout; timings go to stderr."))
    p.add_argument("-m", "--model", required=True, metavar="FILE", help="GGUF model file")
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument("-p", "--prompt", metavar="TEXT", help="the prompt")
    source.add_argument("-f", "--file", metavar="FILE", help="read the prompt from FILE ('-' = stdin)")
    p.add_argument("--chat", action="store_true",
                   help="render the prompt as a user message with the model's chat template")
    p.add_argument("--system", metavar="TEXT", help="system message before the prompt (with --chat)")
    p.add_argument("--ctx", type=int, default=0, metavar="N", help="context size in tokens")
    p.add_argument("--threads", type=int, default=0, metavar="N", help="CPU threads")
    p.add_argument("--device", metavar="NAME|ALIAS", help="device name, or cpu, gpu, npu, hybrid, auto")
    p.add_argument("--gpu-layers", type=int, default=-1, metavar="N", help="layers to offload (-1 = all)")
    p.add_argument("-n", "--max-tokens", type=int, metavar="N", help="generate at most N tokens (default 512)")
    p.add_argument("--stop", action="append", default=[], metavar="TEXT", help="stop before TEXT (repeatable)")
    p.add_argument("--temp", type=float, metavar="T", help="temperature; 0 = greedy (the default)")
    p.add_argument("--top-k", type=int, metavar="K")
    p.add_argument("--top-p", type=float, metavar="P")
    p.add_argument("--min-p", type=float, metavar="P")
    p.add_argument("--repeat-penalty", type=float, metavar="F")
    p.add_argument("--seed", type=int, metavar="N")
    constraint = p.add_mutually_exclusive_group()
    constraint.add_argument("--grammar", metavar="FILE", help="constrain the output with a GBNF grammar file")
    constraint.add_argument("--json", action="store_true", help="constrain the output to one JSON object")
    constraint.add_argument("--json-schema", metavar="FILE", help="constrain the output to a JSON Schema file")
    p.add_argument("--plugin", default="llama_cpp", metavar="ID", help="plugin to run on")
    p.add_argument("--log-level", default="warn", choices=LOG_LEVELS, help="runtime log lines shown")
    return p


def _read(path: str) -> str:
    if path == "-":
        return sys.stdin.read()
    with open(path, encoding="utf-8") as f:
        return f.read()


def main(argv: Optional[List[str]] = None) -> int:
    args_list = list(sys.argv[1:] if argv is None else argv)
    if args_list[:1] == ["generate"]:
        args_list = args_list[1:]
    p = parser()
    args = p.parse_args(args_list)
    if args.system is not None and not args.chat:
        p.error("--system needs --chat")
    logging.basicConfig(format="%(levelname)s %(message)s", stream=sys.stderr)
    logging.getLogger("kavio").setLevel(LOG_LEVELS[args.log_level])

    options = {"max_tokens": args.max_tokens, "stop": args.stop, "temperature": args.temp,
               "top_k": args.top_k, "top_p": args.top_p, "min_p": args.min_p,
               "repetition_penalty": args.repeat_penalty, "seed": args.seed}
    options = {k: v for k, v in options.items() if v is not None}
    try:
        prompt = args.prompt if args.prompt is not None else _read(args.file)
        if args.grammar:
            options["grammar"] = _read(args.grammar)
        if args.json_schema:
            options["json_schema"] = _read(args.json_schema)
        if args.json:
            options["json_mode"] = True
    except (OSError, UnicodeDecodeError) as e:
        print(f"kavio: {e}", file=sys.stderr)
        return EXIT_FAILURE

    bar = kavio.progress_bar()
    try:
        with kavio.Llm(args.model, n_ctx=args.ctx, n_threads=args.threads, device=args.device,
                       n_gpu_layers=args.gpu_layers, plugin=args.plugin, progress=bar) as llm:
            if args.chat:
                messages = [{"role": "system", "content": args.system}] if args.system else []
                prompt = llm.apply_chat_template(messages + [{"role": "user", "content": prompt}])
            with llm.generate(prompt, stream=True, **options) as stream:
                for piece in stream:
                    sys.stdout.write(piece)
                    sys.stdout.flush()
                result = stream.result
            sys.stdout.write("\n")
            print(f"kavio: first token after {result.time_to_first_token * 1000:.1f} ms; prompt: "
                  f"{result.prompt_tokens} tokens, {result.prompt_tokens_per_second:.1f} tokens/s; "
                  f"generated: {result.generated_tokens} tokens, "
                  f"{result.decode_tokens_per_second:.1f} tokens/s; finish: {result.finish_reason}",
                  file=sys.stderr)
    except KeyboardInterrupt:
        sys.stdout.write("\n")
        return EXIT_INTERRUPTED
    except (kavio.Error, TypeError, ValueError) as e:
        sys.stdout.flush()
        print(f"kavio: {e}", file=sys.stderr)
        return EXIT_FAILURE
    return 0


if __name__ == "__main__":
    sys.exit(main())
