// Open-addressing index from node id to position. The ids are copied into one buffer, so that a
// lookup touches only the index and not the blocks themselves: the graph walks of validation look
// up both ends of every link here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/project.hpp"

namespace orvs {

class NodeIdIndex {
public:
    // With duplicate ids the last node wins, like a map filled in project order.
    explicit NodeIdIndex(const std::vector<Node>& nodes) {
        std::size_t capacity = 16;
        while (capacity < nodes.size() * 2) capacity *= 2;
        mask_ = capacity - 1;
        slots_.assign(capacity, Slot{});
        std::size_t total = 0;
        for (const Node& node : nodes) total += node.id.size();
        ids_.reserve(total);
        offsets_.reserve(nodes.size() + 1);
        offsets_.push_back(0);
        for (const Node& node : nodes) {
            ids_ += node.id;
            offsets_.push_back(static_cast<std::uint32_t>(ids_.size()));
        }
        canonical_.resize(nodes.size());
        std::vector<std::uint32_t> replaced_by(nodes.size(), NONE);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const std::uint32_t previous = insert(static_cast<std::uint32_t>(i));
            if (previous != NONE) replaced_by[previous] = static_cast<std::uint32_t>(i);
        }
        for (std::size_t i = nodes.size(); i-- > 0;)
            canonical_[i] =
                replaced_by[i] == NONE ? static_cast<std::uint32_t>(i) : canonical_[replaced_by[i]];
    }

    std::optional<std::size_t> find(std::string_view id) const {
        const std::size_t hash = std::hash<std::string_view>{}(id);
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (slot.position == NONE) return std::nullopt;
            if (slot.hash == static_cast<std::uint32_t>(hash) && id_at(slot.position) == id)
                return slot.position;
        }
    }

    // The position that stands for the node at this position: itself unless a later node
    // repeats its id.
    std::size_t canonical(std::size_t position) const { return canonical_[position]; }

private:
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

    struct Slot {
        std::uint32_t position = NONE;
        std::uint32_t hash = 0;
    };

    std::string_view id_at(std::uint32_t position) const {
        return std::string_view(ids_).substr(offsets_[position],
                                             offsets_[position + 1] - offsets_[position]);
    }

    // The position this one replaced, or NONE.
    std::uint32_t insert(std::uint32_t position) {
        const std::string_view id = id_at(position);
        const std::size_t hash = std::hash<std::string_view>{}(id);
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            Slot& slot = slots_[at];
            if (slot.position == NONE) {
                slot = {position, static_cast<std::uint32_t>(hash)};
                return NONE;
            }
            if (slot.hash == static_cast<std::uint32_t>(hash) && id_at(slot.position) == id) {
                const std::uint32_t previous = slot.position;
                slot.position = position;
                return previous;
            }
        }
    }

    std::string ids_;
    std::vector<std::uint32_t> offsets_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> canonical_;
    std::size_t mask_ = 0;
};

}  // namespace orvs
