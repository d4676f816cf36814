"""What project and library files may hold.

Readers refuse more than this and writers refuse to write more, so that every file written can
be read again. The desktop keeps the same table in src/models/file_limits.hpp.
"""

# Largest member of an archive, and largest plain project file.
MEMBER_MAX_BYTES = 64 * 1024 * 1024
# Largest .oblib library file.
OBLIB_MAX_BYTES = 4 * 1024 * 1024
# Deepest nesting of containers in one field (params, meta, a port map), the field's own object
# counting as one level.
FIELD_MAX_DEPTH = 200
# Records of one project.
MAX_NODES = 50000
MAX_LINKS = 50000
MAX_ANNOTATIONS = 50000
MAX_META_KEYS = 50000
# Entries of one embedded library index.
MAX_BUNDLE_ENTRIES = 16000

# The meta key holding the canvas annotations.
ANNOTATIONS_META_KEY = "canvas_annotations_v1"
