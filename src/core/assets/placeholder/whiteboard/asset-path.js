// Where the drawing library loads its fonts and modules from: it appends "excalidraw-assets/"
// to this, so it is the folder of this page. A file of its own, not inline, so the page can
// forbid inline scripts. Runs before main.js, which reads it as it loads.
window.EXCALIDRAW_ASSET_PATH = window.location.pathname.replace(/[^/]*$/, '');
