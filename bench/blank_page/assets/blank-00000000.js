// The blank page of the launch benchmark's baseline: it marks its first frame as the interface
// marks its painted library.
requestAnimationFrame(() => performance.mark("pellumbrax-library-painted"));
