// replay.html: the tool frame of the "replay" window.
import { mountTool } from './frame.js';

mountTool('replay', document.getElementById('app'));
