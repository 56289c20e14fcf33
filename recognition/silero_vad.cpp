// The Silero VAD v6 network for 16 kHz audio, our own forward pass over its published weights.
//
// Each 512-sample window, with the 64 samples before it as context and 64 samples reflected
// past its end, gives four 256-sample frames. A fixed Fourier basis (a convolution with stride
// 128) turns them into 129 magnitudes per frame; four convolutions with ReLU shrink the four
// frames to one 128-value vector; an LSTM cell, whose state runs on from window to window,
// follows, and a 1x1 convolution with a sigmoid on its ReLU'd output gives the probability.
//
// The first layer's weights are the rows of a Hann-windowed Fourier transform (checked when the
// weights are read), so it runs as an FFT. Everything before the LSTM depends on the window
// alone, so the convolutions run for a block of windows at once as matrix products, which is
// where the time goes; only the recurrent part is sequential.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <kissfft.hh>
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
constexpr int FRAMES = 4;                      // (64 + 512 + 64 - 256) / 128 + 1
constexpr int HIDDEN = 128;
// Windows whose encoder runs together: the block's matrices stay in the core's L2 cache.
constexpr int BLOCK = 32;

[[noreturn]] void fail(const std::string& message) { throw Error(ErrorKind::vad, message); }

}  // namespace

// The weights of one matrix product, packed in panels of 4 rows: panel p holds, for each k, the
// four values A[4p..4p+3][k] side by side, so the kernel reads them in one stream. Rows past M
// are zero.
SileroVad::Packed SileroVad::pack(const std::vector<float>& a, int m_rows, int k_dim) {
    Packed p;
    p.m = m_rows;
    p.k = k_dim;
    const int panels = (m_rows + 3) / 4;
    p.data.assign(static_cast<std::size_t>(panels) * 4 * k_dim, 0.0f);
    for (int m = 0; m < m_rows; ++m)
        for (int k = 0; k < k_dim; ++k)
            p.data[(static_cast<std::size_t>(m / 4) * k_dim + k) * 4 + m % 4] =
                a[static_cast<std::size_t>(m) * k_dim + k];
    return p;
}

namespace {

// The two hot loops are compiled twice with GCC and Clang on x86-64: for the baseline
// instruction set, which every x86-64 processor runs, and for AVX2 with FMA, chosen at run time
// when the processor has them (about twice as fast).
#if defined(__GNUC__) && defined(__x86_64__)
#define VX_VAD_INLINE inline __attribute__((always_inline))
#define VX_VAD_AVX2 1
#else
#define VX_VAD_INLINE inline
#endif

// C[M x N] = A[M x K] * B[K x N], B and C row-major. A 4 x NR tile of C stays in registers while
// k runs; the loops are plain so that the compiler vectorises them. (With NR = 16 GCC 12 no
// longer keeps the tile in registers.) Every product here has a multiple of 16 columns.
template <int NR>
VX_VAD_INLINE void matmul_body(const SileroVad::Packed& a, const float* b, float* c, int n_cols) {
    for (int m = 0; m < a.m; m += 4) {
        const float* panel = a.data.data() + static_cast<std::ptrdiff_t>(m) * a.k;
        const int rows = std::min(4, a.m - m);
        for (int n = 0; n < n_cols; n += NR) {
            float acc[4][NR] = {};
            for (int k = 0; k < a.k; ++k) {
                const float* brow = b + static_cast<std::ptrdiff_t>(k) * n_cols + n;
                for (int r = 0; r < 4; ++r) {
                    const float av = panel[k * 4 + r];
                    for (int j = 0; j < NR; ++j) acc[r][j] += av * brow[j];
                }
            }
            for (int r = 0; r < rows; ++r)
                std::memcpy(c + static_cast<std::ptrdiff_t>(m + r) * n_cols + n, acc[r],
                            sizeof acc[r]);
        }
    }
}

// gates[0..512) += W_hh h, with W_hh transposed (128 x 512): a sum of scaled rows, each a loop
// the compiler vectorises; the gates stay in the L1 cache. (Keeping a tile of gates in
// registers instead leaves GCC 12 with scalar code.)
VX_VAD_INLINE void recurrent_body(const float* w_hh_t, const float* h, float* gates) {
    constexpr int GATES = 512;
    for (int k = 0; k < 128; ++k) {
        const float hk = h[k];
        const float* row = w_hh_t + static_cast<std::ptrdiff_t>(k) * GATES;
        for (int r = 0; r < GATES; ++r) gates[r] += row[r] * hk;
    }
}

void matmul_portable(const SileroVad::Packed& a, const float* b, float* c, int n_cols) {
    matmul_body<8>(a, b, c, n_cols);
}
void recurrent_portable(const float* w_hh_t, const float* h, float* gates) {
    recurrent_body(w_hh_t, h, gates);
}
#ifdef VX_VAD_AVX2
__attribute__((target("avx2,fma"))) void matmul_avx2(const SileroVad::Packed& a, const float* b,
                                                     float* c, int n_cols) {
    matmul_body<8>(a, b, c, n_cols);
}
__attribute__((target("avx2,fma"))) void recurrent_avx2(const float* w_hh_t, const float* h,
                                                        float* gates) {
    recurrent_body(w_hh_t, h, gates);
}
#endif

struct Kernels {
    decltype(&matmul_portable) matmul;
    decltype(&recurrent_portable) recurrent;
};

Kernels kernels(VadKernels which) {
#ifdef VX_VAD_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (which == VadKernels::best && avx2) return {matmul_avx2, recurrent_avx2};
#else
    (void)which;
#endif
    return {matmul_portable, recurrent_portable};
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
// From exp, which is several times faster than the library's tanh; the error is ~1e-7.
float tanh_fast(float x) { return 1.0f - 2.0f / (std::exp(2.0f * x) + 1.0f); }

// One convolution layer with kernel 3, padding 1 and ReLU, applied to each window of a block
// on its own (the padding is per window). in: c_in x (windows * t_in), window-major columns.
// cols: scratch for the (c_in * 3) x (windows * t_out) patches.
// The taps of a kernel-3, padding-1 convolution that reach inside an input of t_in frames for
// some output frame: with one or two frames some taps only ever see the padding's zeros, and
// they are left out of the product.
std::vector<int> live_taps(int t_in, int stride) {
    const int t_out = (t_in + 2 - 3) / stride + 1;
    std::vector<int> taps;
    for (int tap = 0; tap < 3; ++tap)
        for (int t = 0; t < t_out; ++t)
            if (const int pos = t * stride + tap - 1; pos >= 0 && pos < t_in) {
                taps.push_back(tap);
                break;
            }
    return taps;
}

// One convolution layer with ReLU, applied to each window of a block on its own (the padding is
// per window). in: c_in x (windows * t_in), window-major columns. cols: scratch for the patches,
// one row per input channel and live tap.
void conv_relu(const Kernels& kern, const SileroVad::Conv& layer, const float* in, int windows,
               std::vector<float>& cols, float* out) {
    const int t_in = layer.t_in;
    const int t_out = (t_in + 2 - 3) / layer.stride + 1;
    const int n = windows * t_out;
    const auto n_taps = static_cast<int>(layer.taps.size());
    cols.assign(static_cast<std::size_t>(layer.c_in) * n_taps * n, 0.0f);
    for (int i = 0; i < layer.c_in; ++i)
        for (int ti = 0; ti < n_taps; ++ti) {
            const int tap = layer.taps[static_cast<std::size_t>(ti)];
            float* row = cols.data() + static_cast<std::ptrdiff_t>(i * n_taps + ti) * n;
            const float* src = in + static_cast<std::ptrdiff_t>(i) * windows * t_in;
            for (int w = 0; w < windows; ++w)
                for (int t = 0; t < t_out; ++t) {
                    const int pos = t * layer.stride + tap - 1;
                    if (pos >= 0 && pos < t_in) row[w * t_out + t] = src[w * t_in + pos];
                }
        }
    kern.matmul(layer.weight, cols.data(), out, n);
    for (int o = 0; o < layer.c_out; ++o) {
        float* row = out + static_cast<std::ptrdiff_t>(o) * n;
        const float b = layer.bias[static_cast<std::size_t>(o)];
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

    // The Fourier basis: row k is cos(2 pi k n / 256) w(n), row 129 + k is -sin(2 pi k n / 256)
    // w(n), with w the periodic Hann window.
    const std::vector<float> basis = tensor("stft_conv.weight", {2 * N_BINS_VAD, 1, N_FFT_VAD});
    const double pi = std::acos(-1.0);
    hann_.resize(N_FFT_VAD);
    for (int n = 0; n < N_FFT_VAD; ++n)
        hann_[static_cast<std::size_t>(n)] =
            static_cast<float>(0.5 - 0.5 * std::cos(2 * pi * n / N_FFT_VAD));
    double worst = 0;
    for (int k = 0; k < N_BINS_VAD; ++k)
        for (int n = 0; n < N_FFT_VAD; ++n) {
            const double angle = 2 * pi * ((static_cast<long>(k) * n) % N_FFT_VAD) / N_FFT_VAD;
            const double w = hann_[static_cast<std::size_t>(n)];
            worst = std::max(
                {worst,
                 std::abs(basis[static_cast<std::size_t>(k * N_FFT_VAD + n)] - std::cos(angle) * w),
                 std::abs(basis[static_cast<std::size_t>((N_BINS_VAD + k) * N_FFT_VAD + n)] +
                          std::sin(angle) * w)});
        }
    if (worst > 1e-5)
        fail("stft_conv.weight is not the Hann-windowed Fourier basis (off by " +
             std::to_string(worst) + ")");
    const auto conv = [&](const std::string& name, int c_out, int c_in, int stride, int t_in) {
        Conv c;
        c.c_in = c_in;
        c.c_out = c_out;
        c.stride = stride;
        c.t_in = t_in;
        c.taps = live_taps(t_in, stride);
        const std::vector<float> full = tensor(name + ".weight", {c_out, c_in, 3});
        const auto n_taps = c.taps.size();
        std::vector<float> live(static_cast<std::size_t>(c_out) * c_in * n_taps);
        for (std::size_t oi = 0; oi < static_cast<std::size_t>(c_out) * c_in; ++oi)
            for (std::size_t ti = 0; ti < n_taps; ++ti)
                live[oi * n_taps + ti] = full[oi * 3 + static_cast<std::size_t>(c.taps[ti])];
        c.weight = pack(live, c_out, c_in * static_cast<int>(n_taps));
        c.bias = tensor(name + ".bias", {c_out});
        return c;
    };
    // Along the layers the frames of a window go 4, 4, 2, 1, 1.
    conv_[0] = conv("conv1", 128, N_BINS_VAD, 1, FRAMES);
    conv_[1] = conv("conv2", 64, 128, 2, FRAMES);
    conv_[2] = conv("conv3", 64, 64, 2, 2);
    conv_[3] = conv("conv4", HIDDEN, 64, 1, 1);
    w_ih_ = pack(tensor("lstm_cell.weight_ih", {4 * HIDDEN, HIDDEN}), 4 * HIDDEN, HIDDEN);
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
    static const SileroVad vad(
        std::span<const unsigned char>(SILERO_VAD_WEIGHTS, SILERO_VAD_WEIGHTS_SIZE));
    return vad;
}

std::vector<float> SileroVad::probabilities(const std::vector<float>& samples,
                                            VadKernels which) const {
    const Kernels kern = kernels(which);
    const std::size_t n_windows = (samples.size() + VAD_WINDOW - 1) / VAD_WINDOW;
    std::vector<float> probs(n_windows);
    if (n_windows == 0) return probs;

    const kissfft<float> fft(N_FFT_VAD / 2, false);  // a real FFT as a complex one of half size
    std::vector<float> frame(N_FFT_VAD), mags, cols, y1, y2, y3, y4, pre;
    std::vector<std::complex<float>> spectrum(N_FFT_VAD / 2);
    std::vector<float> h(HIDDEN, 0.0f), c(HIDDEN, 0.0f), gates(4 * HIDDEN);
    float x[CONTEXT + VAD_WINDOW + CONTEXT];
    // The context of the first window is silence.
    std::fill(x, x + CONTEXT, 0.0f);

    for (std::size_t first = 0; first < n_windows; first += BLOCK) {
        // The last block is filled up with silent windows, whose outputs are not used, so that
        // every product has whole tiles of columns.
        const int used = static_cast<int>(std::min<std::size_t>(BLOCK, n_windows - first));
        constexpr int windows = BLOCK;
        constexpr int n_frames = windows * FRAMES;

        // The magnitudes of the four frames of each window, as columns w * 4 + t.
        mags.resize(static_cast<std::size_t>(N_BINS_VAD) * n_frames);
        for (int w = 0; w < windows; ++w) {
            const std::size_t begin = (first + static_cast<std::size_t>(w)) * VAD_WINDOW;
            const std::size_t avail =
                begin < samples.size() ? std::min<std::size_t>(VAD_WINDOW, samples.size() - begin)
                                       : 0;
            std::copy_n(
                samples.begin() + static_cast<std::ptrdiff_t>(std::min(begin, samples.size())),
                avail, x + CONTEXT);
            std::fill(x + CONTEXT + avail, x + CONTEXT + VAD_WINDOW, 0.0f);
            // Reflected past the end, without repeating the last sample.
            for (int j = 0; j < CONTEXT; ++j)
                x[CONTEXT + VAD_WINDOW + j] = x[CONTEXT + VAD_WINDOW - 2 - j];
            for (int t = 0; t < FRAMES; ++t) {
                for (int k = 0; k < N_FFT_VAD; ++k)
                    frame[static_cast<std::size_t>(k)] =
                        x[t * HOP + k] * hann_[static_cast<std::size_t>(k)];
                fft.transform_real(frame.data(), spectrum.data());
                float* col = mags.data() + w * FRAMES + t;
                // The first value carries the DC bin in its real part, the Nyquist bin in its
                // imaginary part.
                col[0] = std::abs(spectrum[0].real());
                col[static_cast<std::ptrdiff_t>(N_BINS_VAD - 1) * n_frames] =
                    std::abs(spectrum[0].imag());
                for (int k = 1; k < N_BINS_VAD - 1; ++k) {
                    // Not std::abs, which guards against overflow at several times the cost.
                    const std::complex<float> z = spectrum[static_cast<std::size_t>(k)];
                    col[static_cast<std::ptrdiff_t>(k) * n_frames] =
                        std::sqrt(z.real() * z.real() + z.imag() * z.imag());
                }
            }
            // The next window's context: the last samples of this one's input.
            std::copy_n(x + VAD_WINDOW, CONTEXT, x);
        }

        y1.resize(static_cast<std::size_t>(conv_[0].c_out) * windows * 4);
        conv_relu(kern, conv_[0], mags.data(), windows, cols, y1.data());
        y2.resize(static_cast<std::size_t>(conv_[1].c_out) * windows * 2);
        conv_relu(kern, conv_[1], y1.data(), windows, cols, y2.data());
        y3.resize(static_cast<std::size_t>(conv_[2].c_out) * windows);
        conv_relu(kern, conv_[2], y2.data(), windows, cols, y3.data());
        y4.resize(static_cast<std::size_t>(conv_[3].c_out) * windows);
        conv_relu(kern, conv_[3], y3.data(), windows, cols, y4.data());

        // The input half of the LSTM's gates for every window of the block.
        pre.resize(static_cast<std::size_t>(4 * HIDDEN) * windows);
        kern.matmul(w_ih_, y4.data(), pre.data(), windows);

        for (int w = 0; w < used; ++w) {
            for (int r = 0; r < 4 * HIDDEN; ++r)
                gates[static_cast<std::size_t>(r)] =
                    pre[static_cast<std::size_t>(r) * windows + w] +
                    bias_[static_cast<std::size_t>(r)];
            kern.recurrent(w_hh_t_.data(), h.data(), gates.data());
            // The gates in PyTorch's order: input, forget, cell, output.
            float logit = final_b_;
            for (int k = 0; k < HIDDEN; ++k) {
                const auto uk = static_cast<std::size_t>(k);
                const float in_gate = sigmoid(gates[uk]);
                const float forget = sigmoid(gates[uk + HIDDEN]);
                const float cell = tanh_fast(gates[uk + 2 * HIDDEN]);
                const float out_gate = sigmoid(gates[uk + 3 * HIDDEN]);
                c[uk] = forget * c[uk] + in_gate * cell;
                h[uk] = out_gate * tanh_fast(c[uk]);
                logit += final_w_[uk] * std::max(h[uk], 0.0f);
            }
            probs[first + static_cast<std::size_t>(w)] = sigmoid(logit);
        }
    }
    return probs;
}

}  // namespace voxmere::recognition
