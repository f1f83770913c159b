"""Pure-Python reference of the simulator, written from the behavioural description alone.

It keeps the same state as the compiled simulator and makes the same random draws in the same
order, so that a seeded run of both must agree bit for bit. It favours being obviously right
over being fast: nested lists, plain loops, the C maths library through `math`. NumPy only
hands the state over as arrays.
"""

import math
import struct

import numpy as np

MASK32 = 0xFFFFFFFF
INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

# The sources of one step stop emitting after this many spawn points off the map, all sources
# together, so that a credit which never runs down (infinite, or too large for 1 to change it) ends.
MAX_OFF_MAP_SPAWNS_PER_STEP = 2**20

LOOKED_TOO_LONG = "looked for too long"
SPAWNED_OUTSIDE = "something really bad happened with simulator, particle spawned outside map"
ERASED_MOVE_OUT = "something weird happened, erased particle where should be none, move out at "
ERASED_MOVE_IN = "something weird happened, erased particle where should be none, move in at "
RANDOM_SEED_LINE = "no seed specified (-1), using random seed"


def to_int32(value):
    value &= MASK32
    return value - 2**32 if value > INT32_MAX else value


_SINGLE = struct.Struct("f")


def float32(value):
    """Round a double to the nearest single-precision value (kept in a Python float).

    A value that rounds past the largest single becomes infinite, as a C++ conversion does.
    """
    try:
        return _SINGLE.unpack(_SINGLE.pack(value))[0]
    except OverflowError:
        return math.copysign(math.inf, value)


def cell_index(coordinate):
    """Truncate a coordinate toward zero; None when it has no 32-bit cell (NaN, infinite, huge)."""
    if not math.isfinite(coordinate):
        return None
    index = math.trunc(coordinate)
    if index < INT32_MIN or index > INT32_MAX:
        return None
    return index


def format_double(value):
    """A double written by a C++ stream at its default precision of six significant digits."""
    if math.isnan(value):
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    return "%g" % value


def format_row(first, second):
    """A 1 x 2 matrix in the matrix library's default text format: right-aligned to a common width."""
    texts = [format_double(first), format_double(second)]
    width = max(len(text) for text in texts)
    return " ".join(text.rjust(width) for text in texts)


def ieee_divide(numerator, denominator):
    """Double division with IEEE results for a zero divisor (Python raises instead)."""
    if denominator != 0.0:
        return numerator / denominator
    if numerator == 0.0 or math.isnan(numerator):
        return math.nan
    negative = (math.copysign(1.0, numerator) < 0) != (math.copysign(1.0, denominator) < 0)
    return -math.inf if negative else math.inf


class MersenneTwister:
    """The standard 32-bit MT19937: 624 words, seeding from one word, standard tempering."""

    N = 624
    M = 397

    def __init__(self, seed):
        self.seed(seed)

    def seed(self, seed):
        words = [seed & MASK32]
        for i in range(1, self.N):
            previous = words[i - 1]
            words.append((1812433253 * (previous ^ (previous >> 30)) + i) & MASK32)
        self.words = words
        self.position = self.N

    def _regenerate(self):
        """The next block of 624 words, tempered once into the outputs they give."""
        words = self.words
        n, m = self.N, self.M
        for i in range(n):
            y = (words[i] & 0x80000000) | (words[(i + 1) % n] & 0x7FFFFFFF)
            value = words[(i + m) % n] ^ (y >> 1)
            if y & 1:
                value ^= 0x9908B0DF
            words[i] = value
        outputs = []
        for y in words:
            y ^= y >> 11
            y ^= (y << 7) & 0x9D2C5680
            y ^= (y << 15) & 0xEFC60000
            outputs.append(y ^ (y >> 18))
        self.outputs = outputs
        self.position = 0

    def next32(self):
        if self.position >= self.N:
            self._regenerate()
        output = self.outputs[self.position]
        self.position += 1
        return output

    def uniform_int(self, low, high):
        """Uniform integer in [low, high] by rejection with scale and limit."""
        count = (high - low + 1) & MASK32
        if count == 0:
            return to_int32(low + self.next32())
        scale = MASK32 // count
        limit = count * scale
        while True:
            output = self.next32()
            if output < limit:
                return low + output // scale

    def canonical(self):
        """A real in [0, 1) from two outputs, the first the low part."""
        low = self.next32()
        high = self.next32()
        value = (float(low) + float(high) * 4294967296.0) / 18446744073709551616.0
        if value >= 1.0:
            value = math.nextafter(1.0, 0.0)
        return value

    def uniform_real(self, low, high):
        return low + (high - low) * self.canonical()


def linear_spacing(count):
    """Integer linear spacing of `count` values from 0 to `count`."""
    if count == 0:
        return []
    if count == 1:
        return [1]
    step = count // (count - 1)
    return [k * step for k in range(count)]


class ReferenceSimulator:
    """Same constructor arguments and observable state as `pelagrin.pelagrin` (matrix overload)."""

    def __init__(
        self,
        base_matrix,
        dt=10.0,
        kw=0.5,
        kc=1.0,
        gamma=1.0,
        flow=50.0,
        number_of_sources=3,
        max_contamination_value=5,
        source_fuel=1000,
        random_seed=-1,
        triangular=False,
    ):
        matrix = np.asarray(base_matrix, dtype=np.int32)
        if matrix.ndim == 1:
            matrix = matrix.reshape(-1, 1)
        if number_of_sources < 0:
            raise MemoryError("source_points cannot have a negative column count")
        self.dt = float(dt)
        self.kw = float(kw)
        self.kc = float(kc)
        self.gamma = float(gamma)
        self.flow = float(flow)
        self.number_of_sources = int(number_of_sources)
        self.max_contamination_value = int(max_contamination_value)
        self.source_fuel = int(source_fuel)
        self.random_seed = int(random_seed)
        self.triangular = bool(triangular)
        self.emission_accumulator = 0.0  # always a single-precision value
        self.step_count = 0
        self.sigma = 1.0
        self.flow_scale = 1.0
        self.flow_exponent = 1.2
        self.lines = []

        self.n_rows, self.n_cols = (int(size) for size in matrix.shape)
        self.grid = [[int(value) for value in row] for row in matrix.tolist()]  # grid[r][c]
        self.water_cells = [
            (r, c) for c in range(self.n_cols) for r in range(self.n_rows) if self.grid[r][c] == 1
        ]

        rows_spacing = linear_spacing(self.n_rows)
        cols_spacing = linear_spacing(self.n_cols)
        # Indexed [c][r] like the n_cols x n_rows matrices they stand for.
        self.y = [[cols_spacing[c]] * self.n_rows for c in range(self.n_cols)]
        self.x = [list(rows_spacing) for _ in range(self.n_cols)]

        if self.random_seed != -1:
            self.generator = MersenneTwister(self.random_seed)
        else:
            # The platform's random source cannot be reproduced; any draw before a reseed is an error.
            self.generator = None
            self.lines.append(RANDOM_SEED_LINE)

        self.gaussian_kernel = [[0.0] * 5 for _ in range(5)]
        self.gaussian_kernel_sum = 0.0
        two_sigma_squared = 2.0 * self.sigma * self.sigma
        for i in range(-2, 3):
            for j in range(-2, 3):
                squared_distance = i * i + j * j
                weight = math.exp(-squared_distance / two_sigma_squared) / (two_sigma_squared * math.pi)
                self.gaussian_kernel[i + 2][j + 2] = weight
                self.gaussian_kernel_sum += weight

        self.sources = None  # list of (row, column); undefined until the first reset
        self.positions = None  # list of [row coordinate, column coordinate]
        self.counts = None  # counts[r][c]
        self.u = None  # u[c][r]
        self.v = None  # v[c][r]
        self.wind = None  # [element 0, element 1]
        self.ids_requested = False  # keep_particle_ids: from the next reset on
        self.ids = None  # one identity per particle while the episode keeps them, else None
        self.next_id = 0
        self._rings = {}

    # --- observable state, as the module's properties show it ---------------------------------

    def take_output(self):
        """The lines written to standard output since the last call, each with its newline."""
        text = "".join(line + "\n" for line in self.lines)
        self.lines = []
        return text

    def arrays(self):
        """Every property as an array; None where the member is still empty or undefined."""
        episode = self.positions is not None
        return {
            "source_points": (
                np.array([[r for r, _ in self.sources], [c for _, c in self.sources]], dtype=np.int32)
                .reshape(2, len(self.sources))
                if episode
                else None
            ),
            "contamination_position": (
                np.array(
                    [[p[0] for p in self.positions], [p[1] for p in self.positions]], dtype=np.float64
                ).reshape(2, len(self.positions))
                if episode
                else None
            ),
            "density": (
                np.array(self.counts, dtype=np.int32).reshape(self.n_rows, self.n_cols) if episode else None
            ),
            "x": np.array(self.x, dtype=np.int32).reshape(self.n_cols, self.n_rows),
            "y": np.array(self.y, dtype=np.int32).reshape(self.n_cols, self.n_rows),
            "u": np.array(self.u, dtype=np.float64).reshape(self.n_cols, self.n_rows) if episode else None,
            "v": np.array(self.v, dtype=np.float64).reshape(self.n_cols, self.n_rows) if episode else None,
            "wind_speed": np.array(self.wind, dtype=np.float64) if episode else None,
            "particle_id": np.array(self.ids if self.ids is not None else [], dtype=np.int64) if episode else None,
        }

    # --- reset ---------------------------------------------------------------------------------

    def reset(self, seed=-1):
        if self.number_of_sources >= 1 and not self.water_cells:
            raise RuntimeError("reset needs a water cell to place sources on")
        if self.triangular and self.number_of_sources == 0:
            raise RuntimeError("the triangular flow field needs a source")
        self._start_episode(seed, None)

    def reset_with_sources(self, sources, seed=-1):
        """reset(seed) with the given cells as sources: the source draws are made and then replaced."""
        sources = np.asarray(sources)
        if sources.ndim != 2 or sources.shape[0] != 2:
            raise ValueError(f"_sources must be a 2 x N array of (row; column), got shape {sources.shape}")
        if sources.dtype.kind not in "iu":
            raise ValueError(f"_sources must hold integers, got dtype {sources.dtype}")
        if sources.shape[1] == 0:
            raise ValueError("reset_with_sources needs at least one source, got none")
        given = [(int(r), int(c)) for r, c in zip(sources[0].tolist(), sources[1].tolist())]
        for k, (r, c) in enumerate(given):
            if not (0 <= r < self.n_rows and 0 <= c < self.n_cols):
                raise ValueError(f"source {k} at (row {r}, column {c}) is off the map")
            if self.grid[r][c] != 1:
                raise ValueError(f"source {k} at (row {r}, column {c}) is not a water cell")
        self._start_episode(seed, given)

    def set_wind(self, wind):
        wind = np.asarray(wind, dtype=np.float64)
        if wind.shape != (2,):
            raise ValueError(f"_wind must hold 2 values, got shape {wind.shape}")
        if self.positions is None:
            raise RuntimeError("set_wind needs an episode")
        self.wind = [float(wind[0]), float(wind[1])]

    def set_flow(self, u, v):
        u, v = np.asarray(u, dtype=np.float64), np.asarray(v, dtype=np.float64)
        if u.ndim != 2 or v.ndim != 2:
            raise ValueError(f"flow components must be 2-dimensional, got shapes {u.shape} and {v.shape}")
        if self.positions is None:
            raise RuntimeError("set_flow needs an episode")
        shape = (self.n_cols, self.n_rows)
        if u.shape != shape or v.shape != shape:
            raise ValueError(f"flow of shape {u.shape} and {v.shape}, the map's is {shape}")
        self.u, self.v = u.tolist(), v.tolist()

    def keep_particle_ids(self, keep=True):
        self.ids_requested = bool(keep)

    def _start_episode(self, seed, given):
        if seed != -1:
            self.random_seed = seed
            self.generator = MersenneTwister(seed)
        generator = self._generator()
        self.step_count = 0

        water = self.water_cells
        self.sources = [
            water[generator.uniform_int(0, len(water) - 1)] for _ in range(self.number_of_sources)
        ]

        wind_1 = generator.uniform_real(-1.0, 1.0)
        wind_0 = generator.uniform_real(-1.0, 1.0)
        self.wind = [wind_0, wind_1]

        if given is not None:
            self.sources = given
        self.positions = [[float(r), float(c)] for r, c in self.sources]
        self.ids = list(range(len(self.positions))) if self.ids_requested else None
        self.next_id = len(self.positions)

        if self.triangular:
            self._triangular_field()
        else:
            self._sinusoidal_field()

        self.counts = [[0] * self.n_cols for _ in range(self.n_rows)]
        for p0, p1 in self.positions:
            self.counts[math.trunc(p0)][math.trunc(p1)] += 1

    def _generator(self):
        if self.generator is None:
            raise AssertionError("the model cannot follow a generator seeded from the random source")
        return self.generator

    def _triangular_field(self):
        n_rows, n_cols = self.n_rows, self.n_cols
        u = [[0.0] * n_rows for _ in range(n_cols)]
        v = [[0.0] * n_rows for _ in range(n_cols)]
        if n_cols >= 3 and n_rows >= 3:
            r0, c0 = self.sources[0]
            scale, exponent = self.flow_scale, self.flow_exponent
            for c in range(1, n_cols - 1):
                for r in range(1, n_rows - 1):
                    dc = float(c - c0)
                    dr = float(r - r0)
                    if dr == 0.0 and dc == 0.0:
                        u[c][r] = scale * self.generator.uniform_int(-1, 1)
                        v[c][r] = scale * self.generator.uniform_int(-1, 1)
                    elif abs(dr) > abs(dc):
                        v[c][r] = scale * dr / math.pow(abs(dr), exponent)
                    else:
                        u[c][r] = scale * dc / math.pow(abs(dc), exponent)
        self.u, self.v = u, v

    def _sinusoidal_field(self):
        generator = self.generator
        c1 = generator.uniform_int(0, self.n_cols - 1)
        c2 = generator.uniform_int(0, self.n_rows - 1)
        shape = range(self.n_cols), range(self.n_rows)
        p = [[float(self.x[c][r] - c1) for r in shape[1]] for c in shape[0]]
        q = [[float(self.y[c][r] - c2) for r in shape[1]] for c in shape[0]]
        f1 = math.pi / generator.uniform_real(3.0, 100.0)
        f2 = math.pi / generator.uniform_real(3.0, 100.0)
        self.u = [[math.sin(f2 * p[c][r]) * math.cos(f1 * q[c][r]) for r in shape[1]] for c in shape[0]]
        f3 = math.pi / generator.uniform_real(3.0, 100.0)
        f4 = math.pi / generator.uniform_real(3.0, 100.0)
        self.v = [[-math.cos(f4 * p[c][r]) * math.sin(f3 * q[c][r]) for r in shape[1]] for c in shape[0]]

    # --- nearest water cell search -------------------------------------------------------------

    def _ring(self, radius):
        offsets = self._rings.get(radius)
        if offsets is None:
            offsets = [
                (dx, dy)
                for dx in range(-radius, radius + 1)
                for dy in range(-radius, radius + 1)
                if int(math.sqrt(dx * dx + dy * dy)) == radius
            ]
            self._rings[radius] = offsets
        return offsets

    def get_closest_neighbourgh(self, position):
        p0, p1 = position
        bound = self.n_cols // 3 + self.n_rows // 3
        for radius in range(1, bound + 1):
            candidates = []
            for dx, dy in self._ring(radius):
                candidate = (p0 + dx, p1 + dy)
                a = cell_index(candidate[0])
                if a is None or not 0 <= a <= self.n_rows - 1:
                    continue
                b = cell_index(candidate[1])
                if b is None or not 0 <= b <= self.n_cols - 1:
                    continue
                if self.grid[a][b] != 1 or self.counts[a][b] >= self.max_contamination_value:
                    continue
                candidates.append(candidate)
            if candidates:
                return candidates[self.generator.uniform_int(0, len(candidates) - 1)]
        self.lines.append(LOOKED_TOO_LONG)
        return (p0, p1)

    # --- step ----------------------------------------------------------------------------------

    def _displacement(self):
        z1 = self.gamma * self.generator.uniform_real(-2.0, 2.0)
        z0 = self.gamma * self.generator.uniform_real(-2.0, 2.0)
        return z0, z1

    def _on_map(self, row, col):
        if row is None or col is None:
            return False
        return 0 <= row <= self.n_rows - 1 and 0 <= col <= self.n_cols - 1

    def step(self):
        if self.positions is None:
            raise RuntimeError("step needs an episode: call reset first")
        self._move()
        self._emit()
        self.step_count += 1

    def _move(self):
        positions, counts = self.positions, self.counts
        i = 0
        while i < len(positions):
            z = self._displacement()
            p = positions[i]
            r, c = math.trunc(p[0]), math.trunc(p[1])
            local_flow = (self.v[c][r], self.u[c][r])
            target = []
            for k in range(2):
                w = self.kw * self.wind[k]
                g = self.kc * local_flow[k]
                s = w + g
                t = self.dt * s
                t = t + z[k]
                target.append(t + p[k])
            row, col = cell_index(target[0]), cell_index(target[1])
            if not self._on_map(row, col):
                counts[r][c] -= 1
                if counts[r][c] < 0:
                    self.lines.append(ERASED_MOVE_OUT + str(self.step_count) + format_row(p[0], p[1]))
                del positions[i]
                if self.ids is not None:
                    del self.ids[i]
            elif self.grid[row][col] != 1:
                pass
            else:
                counts[r][c] -= 1
                if counts[r][c] < 0:
                    self.lines.append(ERASED_MOVE_IN + str(self.step_count) + "  " + format_row(p[0], p[1]))
                    counts[r][c] = 0
                if counts[row][col] < self.max_contamination_value:
                    new = (target[0], target[1])
                else:
                    new = self.get_closest_neighbourgh((target[0], target[1]))
                positions[i] = [new[0], new[1]]
                counts[math.trunc(new[0])][math.trunc(new[1])] += 1
            i += 1

    def _emit(self):
        off_map = 0
        for source_row, source_col in self.sources:
            if self.source_fuel <= 0:
                return
            self.emission_accumulator = float32(self.emission_accumulator + self.flow)
            while (self.emission_accumulator * self.dt > 1.0 and self.source_fuel > 0
                   and off_map < MAX_OFF_MAP_SPAWNS_PER_STEP):
                z0, z1 = self._displacement()
                sr, sc = float(source_row), float(source_col)
                spawn = (sr + z0, sc + z1)
                row, col = cell_index(spawn[0]), cell_index(spawn[1])
                if not self._on_map(row, col):
                    self.lines.append(SPAWNED_OUTSIDE)
                    self.emission_accumulator = float32(self.emission_accumulator - 1.0)
                    off_map += 1
                    continue
                if self.grid[row][col] == 0:
                    spawn = (sr, sc)
                    row, col = source_row, source_col
                self._add_particle(spawn, row, col)
                self.emission_accumulator = float32(self.emission_accumulator - 1.0)

    def _add_particle(self, spawn, row, col):
        """A new particle at `spawn` in cell (row, col), or the nearest free cell's place when that
        one is full; it costs a particle of fuel."""
        if self.counts[row][col] >= self.max_contamination_value:
            spawn = self.get_closest_neighbourgh(spawn)
            row, col = math.trunc(spawn[0]), math.trunc(spawn[1])
        self.positions.append([spawn[0], spawn[1]])
        if self.ids is not None:
            self.ids.append(self.next_id)
            self.next_id += 1
        self.counts[row][col] += 1
        self.source_fuel -= 1

    # --- density output ------------------------------------------------------------------------

    def get_normalized_density(self, gaussian=True):
        result = [[0.0] * self.n_cols for _ in range(self.n_rows)]
        if not self.water_cells or self.counts is None:
            return np.array(result, dtype=np.float64).reshape(self.n_rows, self.n_cols)
        cap = float(self.max_contamination_value)
        counts, kernel = self.counts, self.gaussian_kernel
        for i, j in self.water_cells:
            if not gaussian:
                result[i][j] = ieee_divide(float(counts[i][j]), cap)
                continue
            normaliser = self.gaussian_kernel_sum
            total = 0.0
            counted = 0
            for a in range(-2, 3):
                for b in range(-2, 3):
                    r, c = i + a, j + b
                    weight = kernel[a + 2][b + 2]
                    if 2 <= r <= self.n_rows - 3 and 2 <= c <= self.n_cols - 2 and self.grid[r][c] != 0:
                        total += ieee_divide(weight * float(counts[r][c]), cap)
                        counted += 1
                    else:
                        normaliser -= weight
            result[i][j] = ieee_divide(total, normaliser) if counted else 0.0
        return np.array(result, dtype=np.float64).reshape(self.n_rows, self.n_cols)
