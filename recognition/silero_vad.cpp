// The Silero VAD v6 network for 16 kHz audio, our own forward pass over its published weights.
//
// Each 512-sample window, with the 64 samples before it as context and 64 samples reflected
// past its end, gives four 256-sample frames. A fixed Fourier basis (a convolution with stride
// 128) turns them into 129 magnitudes per frame; four convolutions with ReLU shrink the four
// frames to one 128-value vector; an LSTM cell, whose state runs on from window to window,
// follows, and a 1x1 convolution with a sigmoid on its ReLU'd output gives the probability.
//
// Everything before the LSTM depends on the window alone, so it runs for a block of windows at
// once as matrix products, which is where the time goes; only the recurrent part is sequential.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "silero_vad_weights.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/whisper_pipeline.hpp"

namespace voxmere::recognition {

namespace {

constexpr int CONTEXT = 64;
constexpr int N_FFT_VAD = 256;
constexpr int HOP = 128;
constexpr int N_BINS_VAD = N_FFT_VAD / 2 + 1;  // 129
constexpr int FRAMES = 4;                       // (64 + 512 + 64 - 256) / 128 + 1
constexpr int HIDDEN = 128;
// Windows whose encoder runs together: the block's matrices stay in the core's L2 cache.
constexpr int BLOCK = 32;

[[noreturn]] void fail(const std::string& message) { throw Error("VadError", message); }

// C[M x N] = A[M x K] * B[K x N] (+ C when accumulate), all row-major. The 4 x 8 tile of C
// stays in registers while k runs; the inner loops are plain so the compiler vectorises them.
void matmul(const float* a, const float* b, float* c, int m_rows, int k_dim, int n_cols) {
    constexpr int MR = 4, NR = 8;
    int m = 0;
    for (; m + MR <= m_rows; m += MR) {
        int n = 0;
        for (; n + NR <= n_cols; n += NR) {
            float acc[MR][NR] = {};
            for (int k = 0; k < k_dim; ++k) {
                const float* brow = b + static_cast<std::ptrdiff_t>(k) * n_cols + n;
                for (int r = 0; r < MR; ++r) {
                    const float av = a[static_cast<std::ptrdiff_t>(m + r) * k_dim + k];
                    for (int j = 0; j < NR; ++j) acc[r][j] += av * brow[j];
                }
            }
            for (int r = 0; r < MR; ++r)
                std::memcpy(c + static_cast<std::ptrdiff_t>(m + r) * n_cols + n, acc[r],
                            sizeof acc[r]);
        }
        for (; n < n_cols; ++n)
            for (int r = 0; r < MR; ++r) {
                float s = 0;
                for (int k = 0; k < k_dim; ++k)
                    s += a[static_cast<std::ptrdiff_t>(m + r) * k_dim + k] *
                         b[static_cast<std::ptrdiff_t>(k) * n_cols + n];
                c[static_cast<std::ptrdiff_t>(m + r) * n_cols + n] = s;
            }
    }
    for (; m < m_rows; ++m) {
        float* crow = c + static_cast<std::ptrdiff_t>(m) * n_cols;
        std::fill(crow, crow + n_cols, 0.0f);
        for (int k = 0; k < k_dim; ++k) {
            const float av = a[static_cast<std::ptrdiff_t>(m) * k_dim + k];
            const float* brow = b + static_cast<std::ptrdiff_t>(k) * n_cols;
            for (int j = 0; j < n_cols; ++j) crow[j] += av * brow[j];
        }
    }
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// One convolution layer with kernel 3, padding 1 and ReLU, applied to each window of a block
// on its own (the padding is per window). in: c_in x (windows * t_in), window-major columns.
// cols: scratch for the (c_in * 3) x (windows * t_out) patches.
struct ConvLayer {
    const float* weight;  // c_out x c_in x 3
    const float* bias;
    int c_in, c_out, stride;
};

void conv_relu(const ConvLayer& layer, const float* in, int t_in, int windows,
               std::vector<float>& cols, float* out) {
    const int t_out = (t_in + 2 - 3) / layer.stride + 1;
    const int n = windows * t_out;
    cols.assign(static_cast<std::size_t>(layer.c_in) * 3 * n, 0.0f);
    for (int i = 0; i < layer.c_in; ++i)
        for (int tap = 0; tap < 3; ++tap) {
            float* row = cols.data() + static_cast<std::ptrdiff_t>(i * 3 + tap) * n;
            const float* src = in + static_cast<std::ptrdiff_t>(i) * windows * t_in;
            for (int w = 0; w < windows; ++w)
                for (int t = 0; t < t_out; ++t) {
                    const int pos = t * layer.stride + tap - 1;
                    if (pos >= 0 && pos < t_in) row[w * t_out + t] = src[w * t_in + pos];
                }
        }
    matmul(layer.weight, cols.data(), out, layer.c_out, layer.c_in * 3, n);
    for (int o = 0; o < layer.c_out; ++o) {
        float* row = out + static_cast<std::ptrdiff_t>(o) * n;
        const float b = layer.bias[o];
        for (int j = 0; j < n; ++j) row[j] = std::max(row[j] + b, 0.0f);
    }
}

}  // namespace

SileroVad::SileroVad(std::span<const unsigned char> file) {
    // safetensors: an 8-byte little-endian header length, a JSON header, then the tensors' bytes.
    if (file.size() < 8) fail("the weights file is too short");
    std::uint64_t header_len = 0;
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | file[static_cast<std::size_t>(i)];
    if (header_len > file.size() - 8) fail("the weights file's header runs past its end");
    nlohmann::json header;
    try {
        header = nlohmann::json::parse(file.begin() + 8,
                                       file.begin() + 8 + static_cast<std::ptrdiff_t>(header_len));
    } catch (const nlohmann::json::exception& e) {
        fail(std::string("the weights file's header is not JSON: ") + e.what());
    }
    const std::size_t data_start = 8 + static_cast<std::size_t>(header_len);
    const std::size_t data_size = file.size() - data_start;

    const auto tensor = [&](const std::string& name, std::vector<std::int64_t> shape) {
        if (!header.is_object() || !header.contains(name)) fail("the weights lack " + name);
        const nlohmann::json& t = header[name];
        try {
            if (t.at("dtype").get<std::string>() != "F32") fail(name + " is not float32");
            if (t.at("shape").get<std::vector<std::int64_t>>() != shape)
                fail(name + " has the wrong shape " + t.at("shape").dump());
            const auto offsets = t.at("data_offsets").get<std::vector<std::uint64_t>>();
            std::uint64_t count = 1;
            for (std::int64_t d : shape) count *= static_cast<std::uint64_t>(d);
            if (offsets.size() != 2 || offsets[0] > offsets[1] || offsets[1] > data_size ||
                offsets[1] - offsets[0] != count * 4)
                fail(name + " has bad data offsets " + t.at("data_offsets").dump());
            std::vector<float> out(static_cast<std::size_t>(count));
            const unsigned char* p = file.data() + data_start + offsets[0];
            for (std::size_t i = 0; i < out.size(); ++i, p += 4) {
                const std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                           std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
                std::memcpy(&out[i], &bits, 4);
            }
            return out;
        } catch (const nlohmann::json::exception& e) {
            fail(name + ": " + e.what());
        }
    };

    stft_ = tensor("stft_conv.weight", {2 * N_BINS_VAD, 1, N_FFT_VAD});
    const auto conv = [&](const std::string& name, int c_out, int c_in, int stride) {
        Conv c;
        c.c_in = c_in;
        c.c_out = c_out;
        c.stride = stride;
        c.weight = tensor(name + ".weight", {c_out, c_in, 3});
        c.bias = tensor(name + ".bias", {c_out});
        return c;
    };
    conv_[0] = conv("conv1", 128, N_BINS_VAD, 1);
    conv_[1] = conv("conv2", 64, 128, 2);
    conv_[2] = conv("conv3", 64, 64, 2);
    conv_[3] = conv("conv4", HIDDEN, 64, 1);
    w_ih_ = tensor("lstm_cell.weight_ih", {4 * HIDDEN, HIDDEN});
    const std::vector<float> w_hh = tensor("lstm_cell.weight_hh", {4 * HIDDEN, HIDDEN});
    bias_ = tensor("lstm_cell.bias_ih", {4 * HIDDEN});
    const std::vector<float> bias_hh = tensor("lstm_cell.bias_hh", {4 * HIDDEN});
    for (std::size_t i = 0; i < bias_.size(); ++i) bias_[i] += bias_hh[i];
    // Transposed, so the recurrent product is a sum of scaled rows that vectorises as it is.
    w_hh_t_.resize(w_hh.size());
    for (int r = 0; r < 4 * HIDDEN; ++r)
        for (int k = 0; k < HIDDEN; ++k)
            w_hh_t_[static_cast<std::size_t>(k) * 4 * HIDDEN + r] =
                w_hh[static_cast<std::size_t>(r) * HIDDEN + k];
    final_w_ = tensor("final_conv.weight", {1, HIDDEN, 1});
    final_b_ = tensor("final_conv.bias", {1})[0];
}

const SileroVad& SileroVad::built_in() {
    static const SileroVad vad(std::span<const unsigned char>(SILERO_VAD_WEIGHTS,
                                                              SILERO_VAD_WEIGHTS_SIZE));
    return vad;
}

std::vector<float> SileroVad::probabilities(const std::vector<float>& samples) const {
    const std::size_t n_windows = (samples.size() + VAD_WINDOW - 1) / VAD_WINDOW;
    std::vector<float> probs(n_windows);
    if (n_windows == 0) return probs;

    std::vector<float> frames, spectrum, mags, cols, y1, y2, y3, y4, pre;
    std::vector<float> h(HIDDEN, 0.0f), c(HIDDEN, 0.0f), gates(4 * HIDDEN);
    float x[CONTEXT + VAD_WINDOW + CONTEXT];
    // The context of the first window is silence.
    std::fill(x, x + CONTEXT, 0.0f);

    for (std::size_t first = 0; first < n_windows; first += BLOCK) {
        const int windows = static_cast<int>(std::min<std::size_t>(BLOCK, n_windows - first));
        const int n_frames = windows * FRAMES;

        // Frames as columns: frames[k][w * 4 + t] is sample k of frame t of window w.
        frames.resize(static_cast<std::size_t>(N_FFT_VAD) * n_frames);
        for (int w = 0; w < windows; ++w) {
            const std::size_t begin = (first + static_cast<std::size_t>(w)) * VAD_WINDOW;
            const std::size_t avail = std::min<std::size_t>(VAD_WINDOW, samples.size() - begin);
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(begin), avail, x + CONTEXT);
            std::fill(x + CONTEXT + avail, x + CONTEXT + VAD_WINDOW, 0.0f);
            // Reflected past the end, without repeating the last sample.
            for (int j = 0; j < CONTEXT; ++j)
                x[CONTEXT + VAD_WINDOW + j] = x[CONTEXT + VAD_WINDOW - 2 - j];
            for (int t = 0; t < FRAMES; ++t)
                for (int k = 0; k < N_FFT_VAD; ++k)
                    frames[static_cast<std::size_t>(k) * n_frames + w * FRAMES + t] =
                        x[t * HOP + k];
            // The next window's context: the last samples of this one's input.
            std::copy_n(x + VAD_WINDOW, CONTEXT, x);
        }

        spectrum.resize(static_cast<std::size_t>(2 * N_BINS_VAD) * n_frames);
        matmul(stft_.data(), frames.data(), spectrum.data(), 2 * N_BINS_VAD, N_FFT_VAD, n_frames);
        mags.resize(static_cast<std::size_t>(N_BINS_VAD) * n_frames);
        for (std::size_t i = 0; i < mags.size(); ++i) {
            const float re = spectrum[i];
            const float im = spectrum[i + mags.size()];
            mags[i] = std::sqrt(re * re + im * im);
        }

        const auto layer = [this](int i) {
            const Conv& cv = conv_[static_cast<std::size_t>(i)];
            return ConvLayer{cv.weight.data(), cv.bias.data(), cv.c_in, cv.c_out, cv.stride};
        };
        // Along the layers the frames of a window go 4, 4, 2, 1, 1.
        y1.resize(static_cast<std::size_t>(conv_[0].c_out) * windows * 4);
        conv_relu(layer(0), mags.data(), 4, windows, cols, y1.data());
        y2.resize(static_cast<std::size_t>(conv_[1].c_out) * windows * 2);
        conv_relu(layer(1), y1.data(), 4, windows, cols, y2.data());
        y3.resize(static_cast<std::size_t>(conv_[2].c_out) * windows);
        conv_relu(layer(2), y2.data(), 2, windows, cols, y3.data());
        y4.resize(static_cast<std::size_t>(conv_[3].c_out) * windows);
        conv_relu(layer(3), y3.data(), 1, windows, cols, y4.data());

        // The input half of the LSTM's gates for every window of the block.
        pre.resize(static_cast<std::size_t>(4 * HIDDEN) * windows);
        matmul(w_ih_.data(), y4.data(), pre.data(), 4 * HIDDEN, HIDDEN, windows);

        for (int w = 0; w < windows; ++w) {
            for (int r = 0; r < 4 * HIDDEN; ++r)
                gates[static_cast<std::size_t>(r)] =
                    pre[static_cast<std::size_t>(r) * windows + w] + bias_[static_cast<std::size_t>(r)];
            for (int k = 0; k < HIDDEN; ++k) {
                const float hk = h[static_cast<std::size_t>(k)];
                const float* row = w_hh_t_.data() + static_cast<std::ptrdiff_t>(k) * 4 * HIDDEN;
                for (int r = 0; r < 4 * HIDDEN; ++r) gates[static_cast<std::size_t>(r)] += row[r] * hk;
            }
            // The gates in PyTorch's order: input, forget, cell, output.
            float logit = final_b_;
            for (int k = 0; k < HIDDEN; ++k) {
                const auto uk = static_cast<std::size_t>(k);
                const float in_gate = sigmoid(gates[uk]);
                const float forget = sigmoid(gates[uk + HIDDEN]);
                const float cell = std::tanh(gates[uk + 2 * HIDDEN]);
                const float out_gate = sigmoid(gates[uk + 3 * HIDDEN]);
                c[uk] = forget * c[uk] + in_gate * cell;
                h[uk] = out_gate * std::tanh(c[uk]);
                logit += final_w_[uk] * std::max(h[uk], 0.0f);
            }
            probs[first + static_cast<std::size_t>(w)] = sigmoid(logit);
        }
    }
    return probs;
}

}  // namespace voxmere::recognition
