// Where the drawing library loads its fonts and modules from: the folder of this page. A file
// of its own, not inline, so the page can forbid inline scripts.
window.EXCALIDRAW_ASSET_PATH = window.location.pathname.replace(/[^/]*$/, '') + 'excalidraw-assets/';
