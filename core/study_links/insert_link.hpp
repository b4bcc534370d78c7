// Turning the first prose occurrence of a phrase (a card's title or label) in a Markdown body into
// a card link: first the phrase itself as whole words, then its words in other forms.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/study_links/words.hpp"

namespace pellumbrax::study_links {

// Where insert_link changed the body: the byte offset at which the new link begins (the same in
// the old and the new body) and how many bytes the body grew by (always more than zero).
struct Inserted {
    size_t position = 0;
    size_t growth = 0;

    bool operator==(const Inserted&) const = default;
};

// The text escaped for use between the brackets of a Markdown link: backslashes doubled, brackets
// escaped, each line feed and carriage return made a space.
std::string plain_label(std::string_view text);

// Links the first suitable prose occurrence of `phrase` outside `excluded` to card `card_id`.
// Gives nothing, with the body unchanged, when the phrase is empty, longer than 160 characters or
// spans lines, when no occurrence is found, or when the linked body would not read back as the old
// card links plus exactly the new one.
std::optional<Inserted> insert_link(std::string& body, std::string_view phrase, std::string_view card_id,
                                    std::optional<Range> excluded = std::nullopt);

}  // namespace pellumbrax::study_links
