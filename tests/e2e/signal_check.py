"""Reading WAV files back with Python's own reader and telling whether they carry a steady tone."""

import array
import sys
import wave


def read_wav(path):
    """Answers (channels, rate, sample width in bytes, frame count, first channel's samples as ints)."""
    with wave.open(path, "rb") as f:
        channels, width, rate, frames = f.getnchannels(), f.getsampwidth(), f.getframerate(), f.getnframes()
        data = f.readframes(frames)
    if width != 2:
        return channels, rate, width, frames, []
    samples = array.array("h")
    samples.frombytes(data[: len(data) - len(data) % 2])
    if sys.byteorder == "big":
        samples.byteswap()
    return channels, rate, width, frames, samples[::channels]


def window_frequencies(samples, rate, window_seconds=0.25, min_rms=200.0):
    """For each window of the signal: its frequency from the rising zero crossings (interpolated between
    samples), or None where the window is near silence."""
    size = int(rate * window_seconds)
    found = []
    for start in range(0, len(samples) - size + 1, size):
        window = samples[start:start + size]
        rms = (sum(s * s for s in window) / size) ** 0.5
        if rms < min_rms:
            found.append(None)
            continue
        crossings = []
        for i in range(1, size):
            a, b = window[i - 1], window[i]
            if a < 0 <= b:
                crossings.append(i - 1 + (-a) / (b - a))
        if len(crossings) < 3:
            found.append(None)
            continue
        found.append((len(crossings) - 1) * rate / (crossings[-1] - crossings[0]))
    return found


def tone_seconds(samples, rate, frequency, tolerance=3.0, window_seconds=0.25):
    """How many seconds of the signal carry `frequency` (within `tolerance` Hz)."""
    windows = window_frequencies(samples, rate, window_seconds)
    return window_seconds * sum(1 for f in windows if f is not None and abs(f - frequency) <= tolerance)
