// The multimodal projector ("mmproj") fixtures and the facts tests can assert
// on exactly. Every projector writes embeddings of the oracle model's width,
// so each one pairs with oracle.gguf (see oracle_chain.hpp); the oracle's next
// token depends only on the current token, so media embeddings never change
// what it generates: a prompt "<media> Hello" continues with
// kContinuationAfterHello.
//
// The files (in KAVIO_FIXTURE_DIR):
//   mmproj_vision.gguf  vision only: a 2-block ViT on 8x8 patches of a 32x32
//                       image and a two-layer MLP projector ("mlp").
//   mmproj_audio.gguf   audio only: raw 16 kHz PCM cut into 640-sample frames,
//                       RMS-normalised and projected by one matrix ("gemma4ua").
//   mmproj_both.gguf    both encoders above in one file, with per-modality
//                       projector type keys.
//   mmproj_none.gguf    the vision file's tensors and keys, but with
//                       clip.has_vision_encoder and clip.has_audio_encoder both
//                       false. libmtmd refuses it (mtmd_init_from_file returns
//                       NULL); it is there for the caller's own check.
//
// The counts below are what libmtmd's tokenizer (mtmd_tokenize) produces.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavio::fixtures::vlm {

inline constexpr const char* kVisionFile = "mmproj_vision.gguf";
inline constexpr const char* kAudioFile = "mmproj_audio.gguf";
inline constexpr const char* kBothFile = "mmproj_both.gguf";
inline constexpr const char* kNoneFile = "mmproj_none.gguf";

// Width of every projected embedding: the oracle's n_embd.
inline constexpr std::int32_t kProjectionWidth = 320;

// The GGUF keys that declare the encoders (booleans).
inline constexpr const char* kHasVisionKey = "clip.has_vision_encoder";
inline constexpr const char* kHasAudioKey = "clip.has_audio_encoder";

// --- Vision -----------------------------------------------------------------

// Every image, whatever its size or aspect ratio, is resized (aspect kept,
// padded) to kImageSize x kImageSize and cut into kPatchSize patches, so it
// always becomes one media chunk of kImageTokens embeddings (4 x 4 patches).
// No text tokens are added around an image.
inline constexpr int kImageSize = 32;
inline constexpr int kPatchSize = 8;
inline constexpr int kImageTokens = (kImageSize / kPatchSize) * (kImageSize / kPatchSize); // 16

// --- Audio ------------------------------------------------------------------

// Audio is mono f32 PCM at kAudioSampleRate (mtmd_get_audio_sample_rate);
// every started frame of kAudioFrameSamples samples is one embedding, so a
// clip of n samples is one media chunk of audio_tokens(n) embeddings:
// 25 per second, e.g. 1 s -> 25, 0.5 s -> 13, 10 s -> 250.
inline constexpr int kAudioSampleRate = 16000;
inline constexpr int kAudioFrameSamples = 640;
inline constexpr int kAudioTokensPerSecond = kAudioSampleRate / kAudioFrameSamples; // 25

// (libmtmd rejects an empty clip, mtmd_tokenize returning 2, but aborts the
// process on a clip of exactly one sample: callers must refuse it first.)
constexpr std::int32_t audio_tokens(std::size_t n_samples) {
    return static_cast<std::int32_t>((n_samples + kAudioFrameSamples - 1) / kAudioFrameSamples);
}

// libmtmd wraps every audio clip in the text "<|audio>" ... "<audio|>". The
// oracle's vocabulary has no such tokens, so each marker becomes text tokens
// ("▁" and one byte token per character): with oracle.gguf an audio clip adds
// kAudioMarkerTokens text tokens on top of its audio_tokens(n) embeddings,
// half before and half after it.
inline constexpr int kAudioMarkerTokens = 18;

} // namespace kavio::fixtures::vlm
