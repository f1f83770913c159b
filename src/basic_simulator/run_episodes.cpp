/*
 * Runs a batch of separate episodes, one per seed, and gathers their end states into flat arrays.
 * episode_settings puts a simulator's options into one value, which run_episodes takes beside the
 * batch; the map and the constructor arguments come from the simulator it is called on. Each seed
 * gets a simulator of its own, which is set up, advanced and read out before the next one starts.
 */
#include "basic_simulator/basic_simulator.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

SIMULATOR::EpisodeSettings SIMULATOR::episode_settings() const {
    // The records go in through share_layers_of, and each scheduled episode takes them from the
    // settings the same way.
    FlowSchedule records;
    records.share_layers_of(flow_schedule);
    return EpisodeSettings{ids_requested, first_arrival_requested, stranding, refloat_probability, border_lower,
                           drift_kernel,  std::move(records)};
}

EpisodeResults SIMULATOR::run_episodes(const EpisodeSettings& settings, const EpisodeBatch& batch) const {
    if (batch.steps < 0) {
        throw std::invalid_argument("_steps must be 0 or more, not " + std::to_string(batch.steps));
    }
    const auto episodes = batch.seeds.size();
    const auto cells = static_cast<std::size_t>(map.n_rows) * static_cast<std::size_t>(map.n_cols);
    if (batch.scheduled) {
        const auto entries = episodes * static_cast<std::size_t>(batch.schedule_steps * batch.layers);
        const auto terms = episodes * static_cast<std::size_t>(batch.schedule_steps);
        // East and north terms come together or not at all, so the code below can decide from east
        // alone. With 4 episodes, 3 steps and 2 layers, record and weight hold 24 values each,
        // east and north 12 or none.
        if (batch.record.size() != entries || batch.weight.size() != entries ||
            (!batch.east.empty() && batch.east.size() != terms) || batch.north.size() != batch.east.size()) {
            throw std::invalid_argument("a batch's flow schedules must be episodes x steps x layers (records and "
                                        "weights) and episodes x steps or empty (east and north terms)");
        }
    }
    EpisodeResults results;
    // Stays empty unless first arrivals are asked for.
    if (settings.first_arrival) {
        results.first_arrival.resize(episodes * cells);
    }
    // Episode k owns the block from k * cells: with 100 cells, episode 2 fills 200 to 299.
    results.normalized.resize(episodes * cells);
    results.density.resize(episodes * cells);
    results.particles.resize(episodes);
    const auto layer_entries = static_cast<std::size_t>(batch.schedule_steps * batch.layers);
    // Zero without terms, which makes the east and north slices empty for every k.
    const auto term_entries = batch.east.empty() ? std::size_t{0} : static_cast<std::size_t>(batch.schedule_steps);
    for (std::size_t k = 0; k < episodes; ++k) {
        // As a caller would: construct, ask, reset, set the coast and border, release, wind,
        // then the flow from the shared records.
        SIMULATOR episode(MAP(map), dt, kw, kc, gamma, flow, number_of_sources, max_contamination_value,
                          constructed_fuel, batch.seeds[k], triangular);
        episode.drift_kernel = settings.drift_kernel;
        // Both requests must precede the reset, which copies them into ids_kept and
        // first_arrival_kept for the whole episode.
        episode.keep_particle_ids(settings.ids);
        episode.keep_first_arrival(settings.first_arrival);
        if (batch.sources) {
            episode.reset_with_sources(*batch.sources, -1);
        } else {
            // With -1 the reset does not reseed: its draws go on from the generator as the
            // constructor left it.
            episode.reset(-1);
        }
        if (settings.stranding) {
            episode.set_stranding(true, settings.refloat_probability);
        }
        episode.border_lower = settings.border_lower;
        // Has to follow the reset, which clears the release plan.
        if (batch.release_points) {
            episode.set_release(*batch.release_points, batch.release_counts, true);
        }
        if (batch.wind) {
            episode.set_wind((*batch.wind)[0], (*batch.wind)[1]);
        }
        if (batch.scheduled) {
            episode.complete_flow();
            episode.flow_schedule.share_layers_of(settings.records);
            const auto slice = [](const auto& values, std::size_t from, std::size_t count) {
                return std::vector<typename std::decay_t<decltype(values)>::value_type>(
                    values.begin() + static_cast<std::ptrdiff_t>(from),
                    values.begin() + static_cast<std::ptrdiff_t>(from + count));
            };
            // With 3 steps of 2 layers, episode 2 takes records and weights 12 to 17, and terms 6
            // to 8.
            episode.set_flow_schedule(batch.schedule_steps, slice(batch.record, k * layer_entries, layer_entries),
                                      slice(batch.weight, k * layer_entries, layer_entries),
                                      slice(batch.east, k * term_entries, term_entries),
                                      slice(batch.north, k * term_entries, term_entries), batch.cell_width,
                                      batch.cell_height, batch.seconds);
        }
        episode.advance(batch.steps);
        if (settings.first_arrival) {
            std::copy_n(episode.first_arrival.data(), cells, results.first_arrival.begin() + k * cells);
        }
        const RealMatrix normalized = episode.get_normalized_density(batch.gaussian);
        std::copy_n(normalized.data(), cells, results.normalized.begin() + k * cells);
        // Within a block the cells lie column by column: row r of column c is at c * n_rows + r.
        std::copy_n(episode.density.data(), cells, results.density.begin() + k * cells);
        results.particles[k] = episode.contamination_position.cols();
    }
    return results;
}
